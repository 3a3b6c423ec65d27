# Shared compile settings of every target of the project.
function(planekit_target_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(PLANEKIT_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${PLANEKIT_SANITIZE}
                                                 -fno-omit-frame-pointer -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${PLANEKIT_SANITIZE})
        # libstdc++'s own checks (indices of vectors, arrays and strings). It
        # also compiles std::string into our code instead of calling the
        # prebuilt, uninstrumented library, so ThreadSanitizer sees the stage
        # texts that progress records share between threads.
        target_compile_definitions(${target} PRIVATE _GLIBCXX_ASSERTIONS)
    endif()
endfunction()

# Core sources of a module: every .cpp of src/<name>/ except the binding.
function(planekit_core_sources name out_var)
    file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
    list(FILTER sources EXCLUDE REGEX "/module\\.cpp$")
    set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# planekit_module(<name> [OPENMP])
# Builds src/<name>/ into the top-level extension module <name>: its core files
# go into a static library <name>_core (also linked by the C++ tests), its
# module.cpp into the extension, and the shared support is compiled in.
function(planekit_module name)
    cmake_parse_arguments(ARG "OPENMP" "" "" ${ARGN})
    planekit_core_sources(${name} core_sources)
    add_library(${name}_core STATIC ${core_sources})
    target_include_directories(${name}_core PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name}_core PUBLIC planekit_binding Threads::Threads)
    if(ARG_OPENMP)
        target_link_libraries(${name}_core PUBLIC OpenMP::OpenMP_CXX)
    endif()
    planekit_target_options(${name}_core)

    if(PLANEKIT_BUILD_PYTHON)
        pybind11_add_module(${name} MODULE "${PROJECT_SOURCE_DIR}/src/${name}/module.cpp")
        target_link_libraries(${name} PRIVATE ${name}_core)
        planekit_target_options(${name})
        # Hidden visibility does not reach the standard library's template
        # instances (libstdc++ declares its namespace visible), so they were
        # exported: open to interposition by a same-named definition loaded
        # earlier, and called through the PLT. Only the entry point stays.
        set(exports "${PROJECT_SOURCE_DIR}/cmake/module_exports.map")
        target_link_options(${name} PRIVATE "LINKER:--version-script=${exports}")
        set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${exports}")
        install(TARGETS ${name} LIBRARY DESTINATION .)
    endif()
endfunction()
