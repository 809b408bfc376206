# Resident memory of the chat pane while a 3 and a 10 MB answer stream in, beside a restart's.
kolu_benchmark(NAME agentchat_pane_memory
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agentchat_pane_memory_bench.cpp
  DEPS kolu_app kolu_ui_agentchat kolu_ui_kit)
