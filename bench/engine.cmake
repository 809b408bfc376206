# The agent turn engine: overhead per turn and per tool call (model time
# excluded), store writes of a long streamed answer, and the UI's frame while
# an answer streams at 1 MB/s.
kolu_benchmark(NAME engine
  SOURCES ${PROJECT_SOURCE_DIR}/bench/engine_bench.cpp
  DEPS kolu_agentchat_engine kolu_atomicfile)
