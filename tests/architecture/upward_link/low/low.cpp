// Returns the constant 1, using no input and no state.
int low_value() { return 1; }
