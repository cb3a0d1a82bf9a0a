# SPDX-License-Identifier: Apache-2.0
# Writes a raxas-host scenario of COMMANDS commands (100000 unless given)
# drawn with the fixed seed SEED (1 unless given): the module started,
# CLIENTS clients subscribed (3 unless given), then a mix of the engine's
# feeder records (jams, cover, alerts) and the clients' own errors added and
# removed, and a shutdown. Error codes come from a set of 16, so that the
# error list stays short however long the scenario is. The mix itself does
# not depend on CLIENTS.
#
#   awk -v COMMANDS=100000 -f bench/replay-scenario.awk > replay.scenario
#   awk -v COMMANDS=100000 -v CLIENTS=100 -f bench/replay-scenario.awk > many.scenario
BEGIN {
  if (COMMANDS == "") COMMANDS = 100000
  if (SEED == "") SEED = 1
  if (CLIENTS == "") CLIENTS = 3
  srand(SEED)
  if (CLIENTS == 3) print "# generated: " COMMANDS " commands, seed " SEED
  else print "# generated: " COMMANDS " commands, seed " SEED ", " CLIENTS " clients"
  print "start"
  for (c = 0; c < CLIENTS; ++c) print "subscribe"
  for (i = 2 + CLIENTS; i < COMMANDS; ++i) {
    r = rand()
    if (r < 0.35) {
      # Mostly single jam bits, sometimes none (cleared) or several.
      s = rand()
      if (s < 0.2) bits = 0
      else if (s < 0.8) bits = 2 ^ int(rand() * 16)
      else bits = int(rand() * 65536)
      printf "jam 0x%04x\n", bits
    } else if (r < 0.50) {
      printf "cover %d\n", rand() < 0.5 ? 0 : 2
    } else if (r < 0.65) {
      printf "alert %d\n", rand() < 0.5 ? 0 : 1
    } else if (r < 0.85) {
      printf "add-error code=%d mri=/scanner type=1 message=\"error %d\"\n", \
        4000 + int(rand() * 16), i
    } else {
      if (rand() < 0.5) print "remove-errors type=1"
      else printf "remove-errors type=1 code=%d\n", 4000 + int(rand() * 16)
    }
  }
  print "shutdown"
}
