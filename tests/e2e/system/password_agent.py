# A person at the authentication dialog: polkit's text agent (pkttyagent, registered for the
# process PID) on a terminal of its own, answered with the administrator's password each time it
# asks. READY is written once polkitd has taken the agent; everything the agent showed goes to
# TRANSCRIPT (the password is typed with echo off, as at a terminal).
#
#   python3 password_agent.py PID PASSWORD-FILE READY TRANSCRIPT
import os
import pty
import re
import sys
import termios
import time

subject, password_file, ready_path, transcript_path = sys.argv[1:]
registered, notify = os.pipe()
pid, terminal = pty.fork()
if pid == 0:
    os.close(registered)
    os.set_inheritable(notify, True)
    os.execv("/usr/bin/pkttyagent", ["pkttyagent", "--process", subject, "--notify-fd", str(notify)])
os.close(notify)
# pkttyagent closes the descriptor once it is registered (or ends).
while os.read(registered, 64):
    pass
with open(ready_path, "w") as ready:
    ready.write("registered\n")


def echo_is_off():
    return not termios.tcgetattr(terminal)[3] & termios.ECHO


shown = b""
with open(transcript_path, "ab", buffering=0) as transcript:
    while True:
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the agent has ended
            break
        if not chunk:
            break
        transcript.write(chunk)
        shown += chunk
        if re.search(rb"Password[^\n]*:\s*$", shown):
            # The agent prints the prompt, then turns echo off and reads.
            deadline = time.monotonic() + 10
            while not echo_is_off() and time.monotonic() < deadline:
                time.sleep(0.05)
            with open(password_file, "rb") as typed:
                os.write(terminal, typed.read().strip() + b"\n")
            shown = b""
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
