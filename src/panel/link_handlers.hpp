// What the companion's link does the same on every platform: the handlers
// watch() was given, and the loop of the link's thread that calls them.
#pragma once

#include <functional>

#include "common/callback_slot.hpp"

namespace velnor {

struct LinkHandlers {
    CallbackSlot quit, raise;

    void clear() {
        quit.clear();
        raise.clear();
    }
};

// What the link's thread waited for.
enum class LinkEvent {
    Quit,   // the program asks for the window to close, or is gone
    Raise,  // another start asks for the window
    End,    // the link's owner ends the watch, or the wait failed
};

// The link's thread: each event to its handler, until a quit or the end.
inline void serve_link(const std::function<LinkEvent()>& next_event, LinkHandlers& handlers) {
    for (;;) {
        switch (next_event()) {
            case LinkEvent::Raise:
                handlers.raise.call();
                break;
            case LinkEvent::Quit:
                handlers.quit.call();
                return;
            case LinkEvent::End:
                return;
        }
    }
}

}  // namespace velnor
