/*
 * Counts each check as passed or failed and prints one line for it, adding the detail only on
 * failure. printSummary prints the totals, and failures() gives the count a caller can turn into
 * an exit code.
 */
#pragma once

#include <iostream>
#include <string>

// Counts and prints checks; the closing line is the one CI reads.
class CheckLog
{
public:
    bool expect(bool ok, const std::string& name, const std::string& detail = {})
    {
        if (ok)
            ++passed;
        else
            ++failed;
        std::cout << (ok ? "ok   " : "FAIL ") << name;
        if (!ok && !detail.empty())
            std::cout << ": " << detail;
        std::cout << '\n';
        return ok;
    }

    template <typename Value>
    bool expectEqual(const Value& actual, const Value& expected, const std::string& name)
    {
        // The detail string is built even when the values match, but expect prints it only on
        // failure.
        return expect(actual == expected, name, describe(actual) + " instead of " + describe(expected));
    }

    int failures() const noexcept
    {
        return failed;
    }

    void printSummary(const std::string& label) const
    {
        std::cout << label << ": " << passed << " passed, " << failed << " failed\n";
    }

private:
    // For std::string this non-template overload is chosen over the template, so text is shown in
    // quotes and numbers go through std::to_string.
    static std::string describe(const std::string& value)
    {
        return '"' + value + '"';
    }
    template <typename Value>
    static std::string describe(const Value& value)
    {
        return std::to_string(value);
    }

    int passed = 0;
    int failed = 0;
};
