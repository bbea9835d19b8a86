#pragma once

#include <functional>
#include <memory>

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brv::dispatch {
class Group;
class SerialQueue;
}  // namespace brv::dispatch

namespace brivaro {
class DefaultFolderController;
class LoginController;
}  // namespace brivaro

namespace recorder {
class BRVLiftwellClient;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

class AlertPresenter;
class AppEnvironment;
class DeckhandExtraction;
class HotkeyRegistration;
class MediaConsent;
class RecordingWindow;
class ShellActions;

// What the whole application shares, made once by the application controller
// and handed to each controller by reference. Read on the main queue.
struct AppContext {
    brv::Clock& clock;
    brv::UserDefaults& settings;
    AppEnvironment& environment;
    std::shared_ptr<brivaro::LoginController> loginController;
    AlertPresenter& alerts;
    // Zipping slides and polling the server stay off the main queue, each in its own order.
    std::shared_ptr<brv::dispatch::SerialQueue> zipQueue;
    std::shared_ptr<brv::dispatch::SerialQueue> pollerQueue;
    // Every zip under way; an upload waits for it to empty.
    brv::dispatch::Group& zipGroup;
    // The recordings: the store's file, or one in memory when the file cannot be read.
    std::function<recorder::RecordingStore&()> store;
    // The client of the daemon the signed-in site asks for; it changes with
    // every sign-in, so it is looked up at each use and never kept.
    std::function<recorder::BRVLiftwellClient*()> liftwellClient;

    // Filled in while the application controller wakes; never null after.
    ShellActions* shell = nullptr;
    RecordingWindow* recordingWindow = nullptr;
    DeckhandExtraction* deckhand = nullptr;
    HotkeyRegistration* hotkeys = nullptr;
    MediaConsent* consent = nullptr;
    brivaro::DefaultFolderController* defaultFolderController = nullptr;
};

}  // namespace brivaro::app
