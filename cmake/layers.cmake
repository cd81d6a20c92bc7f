# The daemon's code as one static library per layer.
#
#   ostrel_shared      common/include: FJson and its reader, pevents, msgQueue,
#                      singleton; what both programs use (sources beside their
#                      headers). The desktop application links this one only.
#   ostrel_foundation  common/src/foundation
#   ostrel_os          common/src/os
#   ostrel_tunnel      common/src/tunnel
#   ostrel_services    common/src/services
#   ostrel_control     common/src/control
#   ostrel_ctlsocket   common/src/ctlsocket: the control socket (framing,
#                      access, dispatch, the command handlers), above the
#                      central state and the control center it drives
#   ostrel_linux       linux/ostreld (all but main.cpp, which is ostreld itself)
#
# A portable layer's sources are globbed, so a file added under its folder
# lands in its library on the next configure.
#
# Include folders follow the link edges. Each portable layer exports one
# include root holding only its own folder (a link made in the build tree:
# <build>/layers/<layer>/<layer> -> common/src/<layer>), so "os/x.h" resolves
# only in a target that links ostrel_os, directly or through a layer above it.
# The Linux layer's folder is PRIVATE to ostrel_linux: a portable source that
# includes one of its headers does not build. ostrel_core below adds that
# folder for the daemon's entry, the tests and the benchmarks.

# The edges. Each layer names the layers below it that it may use; this one
# list is where a dependency is allowed or taken away.
set(OSTREL_LAYERS shared foundation os tunnel services control ctlsocket linux)
set(OSTREL_EDGES_shared)
set(OSTREL_EDGES_foundation shared)
set(OSTREL_EDGES_os foundation shared)
set(OSTREL_EDGES_tunnel os foundation shared)
set(OSTREL_EDGES_services tunnel os foundation shared)
set(OSTREL_EDGES_control tunnel services os foundation shared)
set(OSTREL_EDGES_ctlsocket control services tunnel os foundation shared)
set(OSTREL_EDGES_linux ctlsocket control tunnel services os foundation shared)
# No edge points upward: what a layer needs of the ones above it (the OS
# layer, the gateway, the services) is handed to it at start-up as a context
# the control layer implements. The control socket's handlers stand above
# the control layer, so they are handed its objects themselves (the central
# state, the control center, the events center) and no context mirrors them.

# Libraries outside the project each layer uses (a new Debian library goes on
# the layer whose sources call it).
set(OSTREL_EXTERNAL_shared Threads::Threads)
set(OSTREL_EXTERNAL_services PkgConfig::MINIUPNPC)
set(OSTREL_EXTERNAL_foundation ostrel_proto ZLIB::ZLIB CURL::libcurl Threads::Threads ${CMAKE_DL_LIBS})

set(OSTREL_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)
foreach(layer ${OSTREL_LAYERS})
    if(layer STREQUAL "shared")
        set(dir ${CMAKE_SOURCE_DIR}/common/include)
        set(root ${dir})
    elseif(layer STREQUAL "linux")
        set(dir ${CMAKE_SOURCE_DIR}/linux/ostreld)
        set(root "")
    else()
        set(dir ${CMAKE_SOURCE_DIR}/common/src/${layer})
        set(root ${OSTREL_LAYER_ROOTS}/${layer})
        file(MAKE_DIRECTORY ${root})
        file(CREATE_LINK ${dir} ${root}/${layer} SYMBOLIC)
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(FILTER srcs EXCLUDE REGEX "/linux/ostreld/main\\.cpp$")
    add_library(ostrel_${layer} STATIC ${srcs} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    if(root)
        target_include_directories(ostrel_${layer} PUBLIC ${root})
    else()
        target_include_directories(ostrel_${layer} PRIVATE ${dir})
    endif()
    list(TRANSFORM OSTREL_EDGES_${layer} PREPEND ostrel_ OUTPUT_VARIABLE edges)
    target_link_libraries(ostrel_${layer} PUBLIC ${edges} ${OSTREL_EXTERNAL_${layer}})
    ostrel_warnings(ostrel_${layer})
endforeach()

# Everything the daemon is made of, with the Linux layer's headers: for the
# daemon's entry, the tests, fuzz harnesses and benchmarks.
add_library(ostrel_core INTERFACE)
target_link_libraries(ostrel_core INTERFACE ostrel_linux)
target_include_directories(ostrel_core INTERFACE ${CMAKE_SOURCE_DIR}/linux/ostreld)
