# Our own targets build warning-free with these on.
function(ombrix_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
endfunction()

# The framework's module sources, which JUCE compiles into every target that uses a module, build with
# warnings off whatever their target's flags: gcc 12 warns about JUCE's own code, which is not ours to
# change, and a user could not tell those warnings from a broken build. For the calling directory's targets.
function(ombrix_quiet_framework_sources)
    file(GLOB sources ${JUCE_MODULES_DIR}/*/*.cpp)
    set_property(SOURCE ${sources} APPEND PROPERTY COMPILE_OPTIONS -w)
endfunction()
