// The baseline of the media module bench: a module with one empty entry.
extern "C" __attribute__((visibility("default"))) bool yorv_bare_entry()
{
    return true;
}
