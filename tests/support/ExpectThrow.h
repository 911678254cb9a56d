#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ombrix::test
{

// The engine reports misuse with fixed messages: check the exception type and the exact text.
template <typename Exception>
void expectThrowWithMessage(const std::function<void()>& call, const std::string& message)
{
    try
    {
        call();
        ADD_FAILURE() << "expected \"" << message << "\"";
    }
    catch (const Exception& e)
    {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

} // namespace ombrix::test
