// Returns the constant 2, using no input and no state.
int high_value() { return 2; }
