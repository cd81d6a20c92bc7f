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
