# A page of 50 messages with their chat items from a conversation of 10,000 messages.
add_executable(conversation_messages_bench EXCLUDE_FROM_ALL
  ${CMAKE_CURRENT_LIST_DIR}/conversation_messages_bench.cpp)
target_link_libraries(conversation_messages_bench PRIVATE benchmark::benchmark halcyra_message)
add_dependencies(benchmarks conversation_messages_bench)
