# Shared build settings for the project's targets and the test, fuzz and
# benchmark programs.

# The warnings every target of ours is built with, errors with OSTREL_WERROR.
# Generated code (the protobuf sources) and other projects' code are not ours.
set(OSTREL_WARNINGS -Wshadow -Wimplicit-fallthrough -Wformat=2
    "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Woverloaded-virtual>")
function(ostrel_warnings target)
    target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
    if(OSTREL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# Compile definitions every test program gets: where the sources and the
# build are. Test data lies in the tree (tests/data) or in what
# tools/install-deps.sh unpacks (.cache/npm); nothing outside the clone is read.
function(ostrel_test_defs target)
    target_compile_definitions(${target} PRIVATE
        OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# The linker of the test programs: lld, else gold, else the compiler's
# default (OSTREL_TEST_LINKER names one). About 140 test programs each link the
# daemon's layer libraries with their debug information, so a change to one
# common source relinks them all: BFD takes about 4 s a program, lld under 2.
# The daemon, the test peers and the benchmarks keep the default linker, as
# the data path is measured from them.
set(OSTREL_TEST_LINKER "" CACHE STRING "linker of the test programs: lld, gold, bfd (empty: the fastest found)")
set(OSTREL_TEST_LD "${OSTREL_TEST_LINKER}")
if(NOT OSTREL_TEST_LD)
    include(CheckLinkerFlag)
    foreach(ld lld gold)
        check_linker_flag(CXX -fuse-ld=${ld} OSTREL_HAVE_LD_${ld})
        if(OSTREL_HAVE_LD_${ld})
            set(OSTREL_TEST_LD ${ld})
            break()
        endif()
    endforeach()
endif()
