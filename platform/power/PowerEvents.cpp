// Filled in by the power stand-in.
