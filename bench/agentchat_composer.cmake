# Typing into the chat composer when it holds 10,000 lines (target under 2 ms per key).
kolu_benchmark(NAME agentchat_composer
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agentchat_composer_bench.cpp
  DEPS kolu_ui_agentchat)
