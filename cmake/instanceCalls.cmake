# Who may call a process-wide object's getter (`X::instance()`) in the
# daemon's sources (common/src, linux/ostreld): the composition root and the
# getters themselves. Every other class is handed what it uses when it is
# built, so a new call anywhere else is refused here; a call that must move
# moves in this list in the same commit.
#
#   cmake -DOSTREL_SOURCE_DIR=<tree> [-DPROBE=<file> -DPROBE_AS=<path>] -P instanceCalls.cmake
#
# PROBE adds the calls of one more file, counted as if it stood at PROBE_AS
# (a path under the tree): the layer tests show a refusal with it.

# path|calls allowed|why
set(OSTREL_INSTANCE_ALLOWED
    "linux/ostreld/daemonRoot.cpp|17|the root: the getters of dataCenter, connectedCondition and controlCenter (3), each building its object with what it uses (8), the assembly storing the built-in ids in the central state (1), the root obtaining the central state, the control center, the events center, the registration object and the geo table once (5)"
    "common/src/control/dataCenter.h|2|the declarations of two of those getters"
    "common/src/control/controlCenter.h|1|the declaration of the third"
    "common/src/foundation/logger.h|1|logger_instance(), the logger's own getter"
    "common/src/services/upnp.cpp|1|the definition of upnp::instance")

set(pattern "[A-Za-z_][A-Za-z_0-9<>]*::instance\\(\\)")

function(count_calls file out)
    file(READ ${file} text)
    string(REGEX MATCHALL "${pattern}" calls "${text}")
    list(LENGTH calls n)
    set(${out} ${n} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${OSTREL_SOURCE_DIR}
     ${OSTREL_SOURCE_DIR}/common/src/*.h ${OSTREL_SOURCE_DIR}/common/src/*.cpp ${OSTREL_SOURCE_DIR}/common/src/*.c
     ${OSTREL_SOURCE_DIR}/linux/ostreld/*.h ${OSTREL_SOURCE_DIR}/linux/ostreld/*.cpp)

list(APPEND sources ${PROBE_AS})
list(REMOVE_DUPLICATES sources)
set(refused "")
foreach(path ${sources})
    set(n 0)
    if(EXISTS ${OSTREL_SOURCE_DIR}/${path})
        count_calls(${OSTREL_SOURCE_DIR}/${path} n)
    endif()
    if(PROBE AND path STREQUAL PROBE_AS)
        count_calls(${PROBE} extra)
        math(EXPR n "${n} + ${extra}")
    endif()
    if(n EQUAL 0)
        continue()
    endif()
    set(allowed 0)
    foreach(entry ${OSTREL_INSTANCE_ALLOWED})
        string(REPLACE "|" ";" f "${entry}")
        list(GET f 0 p)
        list(GET f 1 c)
        if(p STREQUAL path)
            set(allowed ${c})
        endif()
    endforeach()
    if(n GREATER allowed)
        string(APPEND refused "  ${path}: ${n} calls of X::instance(), ${allowed} allowed\n")
    endif()
endforeach()

if(refused)
    message(FATAL_ERROR "A process-wide getter called outside the composition root "
                        "(hand the object in at construction instead; cmake/instanceCalls.cmake):\n${refused}")
endif()
message(STATUS "X::instance() only at the composition root and in the getters")
