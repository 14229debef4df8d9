# The simulator's sources (its main() and heap counter apart), for the simulator and for the fuzz
# targets built on it.
set(corvel_sim_sources
  ${CMAKE_CURRENT_LIST_DIR}/scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/world.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adversary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sodium_random.cpp)
