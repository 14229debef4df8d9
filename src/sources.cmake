# Every source of the two programs, in one list per component; the programs, the tests, the fuzz
# targets and the benchmarks all build from these lists (a new source is added here only).
# Each program's main() stays out of them.

# What both programs share: the original and numbered wire formats, the socket set-up, how both
# word their messages.
set(corvel_net_sources
  ${CMAKE_CURRENT_LIST_DIR}/net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fingerprint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp)

# The receiver (server.cpp): its decision steps and table of senders (no system calls), who may
# send (and which refused ones -v names), how senders are named, what each has sent; the output (the files of -o, standard output,
# the order of write, sync and acknowledgement); the batched socket and the signals it answers.
set(corvel_receiver_sources
  ${CMAKE_CURRENT_LIST_DIR}/receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/receive_failures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allow_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refused_senders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sender_address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sender_stats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/datagram_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/receiver_signals.cpp)

# The sender (corvel.cpp): the decision steps of both formats (no system calls), the chunk reader,
# the wording of its progress, the loop of the numbered format.
set(corvel_sender_sources
  ${CMAKE_CURRENT_LIST_DIR}/sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_feed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/numbered_transfer.cpp)
