# Tests that spend nearly all their run waiting out a time-out of the
# program under test (each measured below 0.2 CPU seconds per second of its
# run), by test binary: VUSK_WAITING_<binary> holds their names.
#
# Every other test takes one "cpu" slot, and scripts/test offers as many as
# there are cores, so no more tests compute at once than there are cores.
# These take a "wait" slot instead and start first: they wait while the
# others compute. Without a resource spec (a plain `ctest -j N`) the slots
# play no part.
set(VUSK_WAITING_tolvd_program_tests TolvdServe.SilentServerHoldsUpNoOtherPeer)
set(VUSK_WAITING_untolvd_program_tests
  UntolvdDaemonClient.ClosedAndSilentDaemons
  UntolvdDaemonClient.ConnectBound)
set(VUSK_WAITING_vuskd_process_tests VuskdIntake.FirstRequestMustBeCompleteInTime)
