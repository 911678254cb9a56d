# JUCE 7.0.5 gives a plug-in module no version resource (juceaide writes one for apps only, and that
# one has no numeric product version), so the Windows module gets its own, written from the
# identity that juce_add_plugin already holds.
function(ombrix_add_version_resource module shared_code_target)
    get_target_property(company ${shared_code_target} JUCE_COMPANY_NAME)
    get_target_property(product ${shared_code_target} JUCE_PRODUCT_NAME)
    get_target_property(description ${shared_code_target} JUCE_DESCRIPTION)
    get_target_property(version ${shared_code_target} JUCE_VERSION)

    string(REPLACE "." ";" numbers "${version}")
    list(APPEND numbers 0 0 0 0)
    list(SUBLIST numbers 0 4 numbers)
    list(JOIN numbers "," numeric_version)

    set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${module}_version.rc)
    # 0x0409 US English, 1252 the Western code page: the block name 040904E4 says the same.
    file(CONFIGURE OUTPUT ${rc_file} @ONLY CONTENT [[
#include <winver.h>

VS_VERSION_INFO VERSIONINFO
FILEVERSION @numeric_version@
PRODUCTVERSION @numeric_version@
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_DLL
FILESUBTYPE VFT2_UNKNOWN
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904E4"
        BEGIN
            VALUE "CompanyName", "@company@"
            VALUE "FileDescription", "@description@"
            VALUE "FileVersion", "@version@"
            VALUE "ProductName", "@product@"
            VALUE "ProductVersion", "@version@"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x0409, 1252
    END
END
]])

    # On its own target: windres would otherwise get JUCE's quoted definitions, which it passes
    # through a shell.
    add_library(${module}_VersionResource OBJECT ${rc_file})
    target_sources(${module} PRIVATE $<TARGET_OBJECTS:${module}_VersionResource>)
endfunction()
