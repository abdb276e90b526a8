// Cancellation of long operations: the caller hands in a check that the operation
// polls between blocks of work; when the check says so, the operation throws
// Cancelled before it changes anything the caller can see.
#pragma once

#include <exception>

namespace geom {

// A request to stop, asked for through a plain function and its context.
// The default check never asks to stop.
struct CancelCheck {
    bool (*requested)(void* context) = nullptr;
    void* context = nullptr;
};

// Thrown by an operation that stopped because its check asked it to.
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "geom: the operation was cancelled"; }
};

// Throws Cancelled when the check asks to stop.
inline void throwIfCancelled(const CancelCheck& cancel) {
    if (cancel.requested != nullptr && cancel.requested(cancel.context)) throw Cancelled{};
}

}  // namespace geom
