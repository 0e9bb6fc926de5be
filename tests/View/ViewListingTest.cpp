// Listings through the view: folders are listed without opens where the
// kernel allows it, in requests that each find their place again by the
// offset the real folder gave; the kernel keeps listings between them.
#include <dirent.h>

#include <map>
#include <thread>

#include "ViewFixture.h"

namespace {

// How many times each name shows in one listing of the folder.
std::map<std::string, int> listingCounts(const std::string& folder)
{
    std::map<std::string, int> counts;
    DIR* entries = ::opendir(folder.c_str());
    while (entries) {
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        ++counts[entry->d_name];
    }
    if (entries) {
        ::closedir(entries);
    }
    return counts;
}

}  // namespace

class ViewListingTest : public ViewTest {};

// Files made and removed through the view while it is listed drop the
// kernel's listing mid-way; every file there throughout still shows, once.
TEST_F(ViewListingTest, EntriesThereThroughoutShowOnceWhileOthersComeAndGo)
{
    // Far more than one request holds.
    constexpr int kLasting = 1500;
    for (int i = 0; i < kLasting; ++i) {
        testfiles::writeFile(folder + "/lasting-" + std::to_string(i), std::vector<uint8_t>());
    }
    mount();
    std::atomic<bool> stop {false};
    std::atomic<int> churned {0};
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            const std::string name = folder + "/passing-" + std::to_string(i);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                ::close(fd);
            }
            if (i >= 20) {
                ::unlink((folder + "/passing-" + std::to_string(i - 20)).c_str());
            }
            ++churned;
        }
    });
    for (int listing = 0; listing < 30; ++listing) {
        const auto counts = listingCounts(folder);
        int lasting = 0;
        for (const auto& [name, count] : counts) {
            EXPECT_EQ(1, count) << name << " in listing " << listing;
            lasting += name.rfind("lasting-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(kLasting, lasting) << "listing " << listing;
        EXPECT_EQ(1, counts.count(".")) << "listing " << listing;
    }
    stop = true;
    churn.join();
    EXPECT_GT(churned.load(), 30) << "files came and went while the folder was listed";
    // The same folder listed again at rest shows what is beneath it.
    const auto atRest = listingCounts(folder);
    EXPECT_EQ(listingCounts(view->real()), atRest);
}

// A folder synced through the view reaches the real folder, whether the
// kernel opened it or not.
TEST_F(ViewListingTest, AFolderSyncsThroughTheView)
{
    ASSERT_EQ(0, ::mkdir((folder + "/sub").c_str(), 0755));
    mount();
    for (const char* path : {"", "/sub"}) {
        SCOPED_TRACE(path);
        const int fd = ::open((folder + path).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, ::fsync(fd)) << std::strerror(errno);
        EXPECT_EQ(0, ::fdatasync(fd)) << std::strerror(errno);
        ::close(fd);
    }
}
