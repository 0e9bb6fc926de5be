#pragma once

#include <string>
#include <vector>

// The file tools work on the real files: through a view every compressed
// file looks plain and nothing can be compressed, so a path under a view is
// reached beneath it, through the descriptor of the real folder the view
// hands over. Names shown stay the user's.
class BeneathViews {
public:
    // canonical: absolute, resolved. Sets real to the path beneath the view
    // holding it, or to canonical when no view does. Answers 0, or an errno
    // when a view holds it but does not answer.
    static int realPathOf(const std::string& canonical, std::string& real);
    // After the file at real (a path realPathOf gave) was changed: the view
    // holding it shows it as it is now once this returns.
    static void tellChanged(const std::string& real);
    // The same for the files of a batch: one round trip to each view.
    static void tellChanged(const std::vector<std::string>& reals);
};
