#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// How a view hands the real folder under its mount to the helper: the view
// listens on a Unix socket named after the folder in the user's run-time
// folder, and gives every process of the same user that connects a
// descriptor of the real folder (SCM_RIGHTS), together with the folder's
// path so that the receiver knows it reached the right view. Paths under
// the mount would lead back into the view; the descriptor leads beneath it.
//
// A process that changed files beneath the view then tells it which (paths
// relative to the folder) on the same connection, and waits for the view to
// have made the kernel forget what it kept of them: the view lets the kernel
// keep names and attributes for long.
class ViewControlSocket {
public:
    // The socket of the view of folder: <runtime folder>/views/<folder escaped as
    // `systemd-escape --path` does>.sock. A name too long for a socket
    // address keeps its first 60 bytes and adds a hash of the whole.
    static std::string pathFor(const std::string& folder);

    ViewControlSocket() = default;
    ~ViewControlSocket();  // stops
    ViewControlSocket(const ViewControlSocket&) = delete;
    ViewControlSocket& operator=(const ViewControlSocket&) = delete;

    // Server, in cramblefs: listens on pathFor(folder) (replacing a stale
    // socket, refusing with EADDRINUSE while another live view holds it) and
    // gives each connecting process of the same user (SO_PEERCRED) a
    // duplicate of realFolderFd, from its own thread. Answers 0 or errno.
    // The descriptor must stay open until stop().
    int start(const std::string& folder, int realFolderFd);
    // Before start: called on the serving thread for each path a client
    // says it changed (relative to the folder, not checked); answers 0 or
    // an errno.
    void setChangeListener(std::function<int(const std::string& relativePath)> listener);
    // Stops answering and removes the socket. Safe to call twice.
    void stop();

    // Client: a descriptor of the real folder under the view mounted at
    // folder (close-on-exec; the server checked to be the same user).
    // Answers 0, ENOENT or ECONNREFUSED when no view answers, EPERM for a
    // server of another user, EPROTO for an answer that is not the folder's.
    static int receiveRealFolder(const std::string& folder, int& fd);
    // Client: tells the view mounted at folder that the files at these
    // paths (relative to the folder) changed beneath it, and waits until it
    // has passed that on. Answers 0, the errors of receiveRealFolder,
    // EOPNOTSUPP for a view that does not take such news, or the errno of
    // the first path the view could not pass on.
    static int tellChanged(const std::string& folder, const std::vector<std::string>& relativePaths);

private:
    void serve();
    void answer(int connection);
    void takeNews(int connection);
    static int connectAndReceive(const std::string& folder, int& connection, int& fd);

    std::string folder_;
    std::string socketPath_;
    int realFolderFd_ = -1;
    int listenFd_ = -1;
    int lockFd_ = -1;
    int wakeFd_ = -1;  // an eventfd that ends the serving thread
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    std::thread thread_;
    std::function<int(const std::string&)> changeListener_;
};
