"""What dev/sandbox and its process 1 share (the programs it replaces by stubs
are dev/lib/inroot.py's STUBBED)."""

# Signals dev/sandbox passes on to the command.
FORWARDED_SIGNALS = ("SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2")

# Status of dev/sandbox when it failed itself (bad option, setup, safety
# check) and never ran the command; the same value env(1) and timeout(1) use.
EXIT_SETUP_FAILED = 125
