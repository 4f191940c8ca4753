// The program's table of temporary output names: the outputs of a run tell
// it of each name about to exist (run_hooks' temp_named) and of each that
// is gone, and the handlers of the signals that end the run remove the
// names it holds.
#pragma once

int temps_register(const char *name);
// Keeps name (which stays valid until forgotten) for removal on a signal:
// its slot, or -1 when every slot is taken.  Call with the signals that end
// a run held.

void temps_forget(int slot);
// The name of slot needs no removal any more; -1 is ignored.

void temps_remove_all();
// Removes the names held; async-signal-safe, for the handlers of the
// signals that end a run.
