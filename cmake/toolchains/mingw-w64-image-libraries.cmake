# Read after the platform has set its default libraries (once per language): the image libraries go
# after them, and zlib after libpng, which needs it.
foreach(lang C CXX)
    if(NOT CMAKE_${lang}_STANDARD_LIBRARIES_INIT MATCHES "libpng")
        string(APPEND CMAKE_${lang}_STANDARD_LIBRARIES_INIT
            " ${OMBRIX_WINDOWS_DEPS}/lib/libpng.a ${OMBRIX_WINDOWS_DEPS}/lib/libjpeg.a -lz")
    endif()
endforeach()
