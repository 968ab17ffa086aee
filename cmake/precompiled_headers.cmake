# Precompiled Qt and standard headers. Parsing them is much of a translation unit's compile
# time, so each set of targets that is compiled alike shares one precompiled header: the first
# target of a set builds it, every later one reuses it. Targets of a set must have the same
# compile options and definitions (a compiler rejects a header precompiled under others), which
# is why the sets follow the Qt modules a target links.
#
# On by default with clang only, which loads a precompiled header lazily. GCC loads the whole
# file (some 400 MB for the window set), which costs a source that includes few of its headers
# more than it saves, and GCC 12 then reports -Warray-bounds inside the standard library.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    option(VELTRANE_PCH "Precompile the Qt and standard headers" ON)
else()
    option(VELTRANE_PCH "Precompile the Qt and standard headers" OFF)
endif()

# The headers of each set, in cmake/pch/. Libraries and tools on Qt Core alone gain nothing:
# their sources include few Qt headers, and loading a large precompiled header costs more.
set(VELTRANE_PCH_HEADERS_widgets ${CMAKE_CURRENT_LIST_DIR}/pch/widgets.h)
set(VELTRANE_PCH_HEADERS_test_core ${CMAKE_CURRENT_LIST_DIR}/pch/test.h)
set(VELTRANE_PCH_HEADERS_test_bus ${CMAKE_CURRENT_LIST_DIR}/pch/test.h)
set(VELTRANE_PCH_HEADERS_test_widgets ${CMAKE_CURRENT_LIST_DIR}/pch/test_widgets.h)

# Gives `target` the precompiled header of `set` (one of the names above).
function(veltrane_precompile target set)
    if(NOT VELTRANE_PCH)
        return()
    endif()
    if(NOT DEFINED VELTRANE_PCH_HEADERS_${set})
        message(FATAL_ERROR "no precompiled header set '${set}'")
    endif()
    get_property(owner GLOBAL PROPERTY VELTRANE_PCH_OWNER_${set})
    if(owner)
        target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
        target_precompile_headers(${target} PRIVATE ${VELTRANE_PCH_HEADERS_${set}})
        set_property(GLOBAL PROPERTY VELTRANE_PCH_OWNER_${set} ${target})
    endif()
endfunction()
