# Every source of the two programs, in one list per side; the programs, the tests, the fuzz
# targets and the benchmarks all build from these lists (a new source is added here only).
# Each program's main() stays out of them. Headers sit beside their sources.
set(corvel_wire_dir ${CMAKE_CURRENT_LIST_DIR}/wire)
set(corvel_receiver_dir ${CMAKE_CURRENT_LIST_DIR}/receiver)
set(corvel_sender_dir ${CMAKE_CURRENT_LIST_DIR}/sender)

# What both sides speak: the original and numbered wire formats, the socket set-up, senders'
# addresses, the hash finalizer and SipHash (the receiver's keyed hash), how both word their
# messages, the Noise handshake and transport keys of the keyed mode.
set(corvel_net_sources
  ${corvel_wire_dir}/net.cpp
  ${corvel_wire_dir}/original_wire.cpp
  ${corvel_wire_dir}/fingerprint.cpp
  ${corvel_wire_dir}/numbered_wire.cpp
  ${corvel_wire_dir}/crc32c.cpp
  ${corvel_wire_dir}/sender_address.cpp
  ${corvel_wire_dir}/siphash.cpp
  ${corvel_wire_dir}/messages.cpp
  ${corvel_wire_dir}/noise.cpp
  ${corvel_wire_dir}/key_file.cpp
  ${corvel_wire_dir}/keyed_wire.cpp)

# The receiver (server.cpp): its decision steps and table of senders (no system calls), who may
# send (and which refused ones -v names), what each has sent; the output (the files of -o,
# standard output, the order of write, sync and acknowledgement); the batched socket and the
# signals it answers; the loop, and its port to the system.
set(corvel_receiver_sources
  ${corvel_receiver_dir}/receiver.cpp
  ${corvel_receiver_dir}/peer_table.cpp
  ${corvel_receiver_dir}/memory_budget.cpp
  ${corvel_receiver_dir}/welcome_token.cpp
  ${corvel_receiver_dir}/numbered_receiver.cpp
  ${corvel_receiver_dir}/numbered_streams.cpp
  ${corvel_receiver_dir}/receive_failures.cpp
  ${corvel_receiver_dir}/allow_list.cpp
  ${corvel_receiver_dir}/sender_keys.cpp
  ${corvel_receiver_dir}/keyed_receiver.cpp
  ${corvel_receiver_dir}/keyed_intake.cpp
  ${corvel_receiver_dir}/refused_senders.cpp
  ${corvel_receiver_dir}/sender_stats.cpp
  ${corvel_receiver_dir}/output_files.cpp
  ${corvel_receiver_dir}/output_policy.cpp
  ${corvel_receiver_dir}/resume_record.cpp
  ${corvel_receiver_dir}/numbered_output.cpp
  ${corvel_receiver_dir}/system_output.cpp
  ${corvel_receiver_dir}/datagram_batch.cpp
  ${corvel_receiver_dir}/receiver_signals.cpp
  ${corvel_receiver_dir}/serve_loop.cpp
  ${corvel_receiver_dir}/system_receiver_port.cpp)

# The sender (corvel.cpp): the decision steps of both formats (no system calls), the chunk reader,
# the wording of its progress, the loops of both formats and their port to the system.
set(corvel_sender_sources
  ${corvel_sender_dir}/sender.cpp
  ${corvel_sender_dir}/numbered_sender.cpp
  ${corvel_sender_dir}/keyed_sender.cpp
  ${corvel_sender_dir}/rtt_estimator.cpp
  ${corvel_sender_dir}/congestion.cpp
  ${corvel_sender_dir}/pacer.cpp
  ${corvel_sender_dir}/path_mtu.cpp
  ${corvel_sender_dir}/path_socket.cpp
  ${corvel_sender_dir}/numbered_feed.cpp
  ${corvel_sender_dir}/chunk_reader.cpp
  ${corvel_sender_dir}/progress.cpp
  ${corvel_sender_dir}/original_transfer.cpp
  ${corvel_sender_dir}/numbered_transfer.cpp
  ${corvel_sender_dir}/system_sender_port.cpp)
