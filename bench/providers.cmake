# Streamed tokens per second the OpenAI-style client parses from the fake
# model server (the server is built with the tests).
if(TARGET kolu_fakemodel)
  kolu_benchmark(NAME providers_stream
    SOURCES ${PROJECT_SOURCE_DIR}/bench/providers_stream_bench.cpp
    DEPS kolu_agentchat_providers kolu_fakemodel)
endif()
