# A whole chat pane frame while an answer streams at 1 MB/s into 2,000 messages and the user types.
kolu_benchmark(NAME agentchat_pane_frame
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agentchat_pane_frame_bench.cpp
  DEPS kolu_app kolu_ui_agentchat kolu_ui_kit kolu_e2e_shot_host)
