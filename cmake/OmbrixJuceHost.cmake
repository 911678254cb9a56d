# JUCE compiled once as a static library for the host-side programs and tests: VST3 hosting and the
# GUI, plus the modules and settings a platform's host tools add (MODULES, DEFINITIONS).
function(ombrix_add_juce_host target)
    cmake_parse_arguments(PARSE_ARGV 1 HOST "EXCLUDE_FROM_ALL" "" "MODULES;DEFINITIONS")
    if(HOST_EXCLUDE_FROM_ALL)
        add_library(${target} STATIC EXCLUDE_FROM_ALL)
    else()
        add_library(${target} STATIC)
    endif()
    target_link_libraries(${target}
        PRIVATE
            juce::juce_audio_processors
            juce::juce_gui_basics
            ${HOST_MODULES}
        PUBLIC
            juce::juce_recommended_config_flags)
    target_compile_definitions(${target}
        PUBLIC
            JUCE_PLUGINHOST_VST3=1
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_STANDALONE_APPLICATION=1
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            # A host without an application loop must still dispatch the module's notifications.
            JUCE_MODAL_LOOPS_PERMITTED=1
            ${HOST_DEFINITIONS}
        INTERFACE
            $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    ombrix_quiet_framework_sources()
    # SYSTEM: JUCE's and the VST3 SDK's headers do not follow our warning flags.
    target_include_directories(${target} SYSTEM INTERFACE
        $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>
        ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)
endfunction()

# A host-side program that loads the module this build makes: the bundle's path as OMBRIX_VST3_BUNDLE
# (behind PREFIX where the program sees the file system elsewhere, as under Wine), and the module built
# first.
function(ombrix_load_built_bundle target)
    cmake_parse_arguments(PARSE_ARGV 1 BUNDLE "" "PREFIX" "")
    target_compile_definitions(${target} PRIVATE
        OMBRIX_VST3_BUNDLE="${BUNDLE_PREFIX}$<GENEX_EVAL:$<TARGET_PROPERTY:Ombrix_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>")
    add_dependencies(${target} Ombrix_VST3)
endfunction()
