#pragma once

#include <string>

// The attributes the view keeps to itself: the compressed layout's own
// (header, fork marker, flags word) and the helper's markers. Through the
// view a compressed file is a plain file, so copying programs make plain
// copies, and nobody can mark a file compressed by hand.
class ViewHiddenAttributes {
public:
    // name: a Linux attribute name as the system calls take it ("user.x").
    static bool isHidden(const char* name);
    // Removes the hidden names from a listing (names separated by NULs);
    // answers the new length.
    static size_t filterListing(char* names, size_t length);
};
