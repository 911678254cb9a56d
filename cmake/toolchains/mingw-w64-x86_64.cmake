# Cross build for Windows x86-64 with Debian's MinGW-w64 (posix thread model, which std::thread needs).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OMBRIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBRIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBRIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBRIX_MINGW_TRIPLET}-windres)

# Where the cross-built static libpng and libjpeg live (tools/windows/build-deps.sh); passed on to
# try_compile projects so that they see the same toolchain.
set(OMBRIX_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built image libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBRIX_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${OMBRIX_MINGW_TRIPLET})
if(OMBRIX_WINDOWS_DEPS)
    list(PREPEND CMAKE_FIND_ROOT_PATH ${OMBRIX_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: a module or test program must run with the system DLLs alone, without
# libstdc++, libgcc or winpthread beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Debian's JUCE leaves out its bundled libpng and libjpeg and links them only on Linux, so on this
# platform every target gets the cross-built ones (added to the platform's libraries in the rules file).
if(OMBRIX_WINDOWS_DEPS AND EXISTS ${OMBRIX_WINDOWS_DEPS}/lib/libpng.a)
    foreach(lang C CXX)
        set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES ${OMBRIX_WINDOWS_DEPS}/include)
    endforeach()
    set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-image-libraries.cmake)
endif()
