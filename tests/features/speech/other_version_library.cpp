// A speech library that answers another version than the one the helper's structures are laid
// out for: the helper must refuse it before it calls anything else.
extern "C" const char* SherpaOnnxGetVersionStr() { return "1.12.0"; }
