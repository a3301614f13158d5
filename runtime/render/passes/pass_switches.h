#pragma once
// The switch rule of the render-pass environment variables: on when set,
// non-empty and not starting with the character 0.
inline bool pass_switch_on(const char* value) { return value && value[0] && value[0] != '0'; }
