# The chat transcript's frame: 2,000 messages with code blocks, an answer streaming into it.
kolu_benchmark(NAME agentchat_transcript
  SOURCES ${PROJECT_SOURCE_DIR}/bench/agentchat_transcript_bench.cpp
  DEPS kolu_ui_agentchat kolu_ui_kit)
