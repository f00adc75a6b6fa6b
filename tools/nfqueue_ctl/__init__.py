"""nfqueue-ctl: the reference controller of the nfqueue worker.

Starts the worker, steers the chosen traffic into its two queue ranges with
iptables/ip6tables rules in the network namespace it runs in, sends it the
rule set (from the command line and a watched rules file, each set checked by
nfqueue-check before the worker sees it), reports every blocked packet with
the rule that blocked it and its flow, forwards the worker's log, prints statistics on
request, and removes exactly the firewall rules it added when it stops.

When the worker dies, or stops answering (the watchdog asks it for its
statistics every few seconds), the steering stays: steered packets are
dropped (held) until a new worker has the rules in force, unless --bypass was
given. After too many restarts within a short time the controller gives up
and exits, leaving the rules in place (fail closed). A rules file that is
refused never opens the filter either: not at start, not at a reload, and not
at a stop, which then leaves the rules in place for the next start.

Standard library only. Single-threaded: one select loop over the worker's
stdout and stderr, a signal wake-up pipe and the timers.

The modules, each one idea: common (name, exit statuses, failures), output
(the two output streams, which never wait for their readers), loop (the
select loop and the signals), texts (what the worker writes that the
controller reads), events (blocked packets reported), paths (where the
worker is), rules (rules files, tokens, the rule check), firewall (steering
and hold rules), namespace (other controllers: the lock, stale rules),
steering (the controller's firewall rules over its life), worker (the worker
process and its pipes), stats (statistics read, summed and printed),
watchdog (asking the worker for them, and judging its answers), notify
(systemd), controller (the whole run, holding the parts) and cli (options
and main).
"""
