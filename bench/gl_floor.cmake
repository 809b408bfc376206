# The toolkit's own start-up cost (SDL2 and an OpenGL 3.3 core context, one
# cleared frame), started by bench/app_startup.sh beside kolu as "gl-floor".
# It links nothing of kolu's.
pkg_check_modules(KOLU_GL_FLOOR_LIBS REQUIRED IMPORTED_TARGET sdl2)
find_package(OpenGL REQUIRED)
add_executable(bench_gl_floor ${PROJECT_SOURCE_DIR}/bench/gl_floor.cpp)
target_link_libraries(bench_gl_floor PRIVATE kolu_build_options PkgConfig::KOLU_GL_FLOOR_LIBS OpenGL::GL)
