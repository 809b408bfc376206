# The App's UI-thread hand-over. Start-up time and idle cost are measured by
# bench/app_startup.sh against the built program.
kolu_benchmark(NAME app_ui_queue
  SOURCES ${PROJECT_SOURCE_DIR}/bench/app_ui_queue.cpp
  DEPS kolu_app)
