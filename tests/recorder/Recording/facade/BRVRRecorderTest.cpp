// The recorder facade over synthetic devices paced by a ManualClock: device
// configuration and its refusals, starting and stopping, device loss and
// previews. Nothing records real time here.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/Groundwork/support/LogCapture.h"
#include "tests/recorder/Recording/facade/RecorderFixture.h"
#include "tests/support/EventLoop.h"

namespace {

using facadetest::kCamera;
using facadetest::kCamera720;
using facadetest::kMic;
using facadetest::kScreenDeviceId;
using facadetest::Outcome;
using facadetest::RecorderFixture;
using facadetest::smallPreset;
using StateChange = std::pair<BRVRState, BRVRState>;

// Boils an answer down to one number for the tables: the error's code, or 0 when no error came
// with it. A 0 says nothing about the success flag, so where success matters `first` is checked as
// well.
long codeOf(const Outcome& outcome) { return outcome.second ? outcome.second->code() : 0; }

// Nothing here happens by the passing of real time: a wait inside the recorder stays open until
// the test moves clock_. The tests therefore configure the recorder, change a device or the clock,
// let the queues settle, and only then read the state, the delegate's record and the stream's
// info. Where threads other than the recorder's carry the result, they poll with a real-time limit
// instead.
class BRVRRecorderTest : public RecorderFixture {
protected:
    void SetUp() override {
        RecorderFixture::SetUp();
        makeRecorder(clock_);
    }
    // Only puts the path together and creates nothing. It is the same path for the whole test, so
    // recorders made one after another in a test share it.
    std::string recordingFolder() const { return (folder() / "rec").string(); }
    // The one clock of a test. A recorder made again and a provider added later are given this
    // same clock, so that one step moves the devices' samples and the recorder's waits together.
    brv::ManualClock clock_;
};

// ---------------------------------------------------------------------------
// Configuration

TEST_F(BRVRRecorderTest, DeviceChecksRefuseWithTheirCodesAndEndInError) {
    // A code of 0 marks an operation that must succeed: the loop compares `first` with `code ==
    // 0`. The operation receives the test as its argument, so the table's lambdas need no capture.
    struct Case {
        const char* name;
        std::function<Outcome(BRVRRecorderTest&)> op;
        long code;
        BRVRState state;
    };
    // A listed device of the wrong kind gets the same code as an id that is not listed at all, so
    // the lookup goes by kind as well as by id. The last row is the counterpart: removing a
    // secondary stream that does not exist is a success and leaves the recorder stopped.
    const Case cases[] = {
        {"audio id not listed", [](auto& t) { return t.addAudio("no-such-device"); }, BRVRErrorDeviceNotFound,
         BRVRStateError},
        {"a camera as audio", [](auto& t) { return t.addAudio(kCamera); }, BRVRErrorDeviceNotFound, BRVRStateError},
        {"a microphone as video", [](auto& t) { return t.addVideo(kMic); }, BRVRErrorDeviceNotFound, BRVRStateError},
        {"a display that is not listed", [](auto& t) { return t.addSecondary("SCREEN_0"); }, BRVRErrorDeviceNotFound,
         BRVRStateError},
        {"removing a stream that is not there",
         [](auto& t) { return t.await([&](auto h) { t.recorder_->removeSecondaryVideoDevice(kCamera, h); }); }, 0,
         BRVRStateStopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = c.op(*this);
        EXPECT_EQ(outcome.first, c.code == 0);
        EXPECT_EQ(codeOf(outcome), c.code);
        EXPECT_EQ(state(), c.state);
        // Takes the recorder out of Error before the next row. Without it the last row, which
        // expects Stopped, would find the Error of the row before.
        ASSERT_TRUE(await([&](auto h) { recorder_->resetWithCompletionHandler(h); }).first);
    }
}

TEST_F(BRVRRecorderTest, InactiveAndAlreadySelectedDevicesAreRefused) {
    // A device that goes stays in the list as inactive, which is why the refusal is "not
    // available" and not "not found". The list must have taken in the change before the device is
    // asked for, hence the settling.
    provider_->setPresent(kCamera720, false);
    settle();
    Outcome outcome = addSecondary(kCamera720);
    EXPECT_EQ(codeOf(outcome), BRVRErrorDeviceNotAvailable);
    EXPECT_EQ(state(), BRVRStateError);

    ASSERT_TRUE(addVideo(kCamera).first);  // leaves Error by a configuration
    EXPECT_EQ(state(), BRVRStateStopped);
    // This camera is present and active; what refuses it is that the primary stream has selected
    // it. The refusal still puts the whole recorder into Error, though the primary stream is
    // untouched.
    outcome = addSecondary(kCamera);
    EXPECT_EQ(codeOf(outcome), BRVRErrorDeviceAlreadySelected);
    EXPECT_EQ(state(), BRVRStateError);
    // The primary keeps its camera: the refusal was about the secondary.
    EXPECT_TRUE(recorder_->primaryInfo().videoDevice->selected());
}

// The devices' settling time between the old graph and the new one is a
// delayed task on the clock: the queue answers queries meanwhile, and the
// next operation waits its turn behind the one that waits.
TEST_F(BRVRRecorderTest, SelectingTheHeldMicrophoneAgainRebuildsTheGraphAfterTheWait) {
    storeSetting("PrimaryGraphReconstructBufferSeconds", 3);
    ASSERT_TRUE(addAudio(kMic).first);
    const auto first = recorder_->primaryInfo().captureGraph;
    ASSERT_TRUE(first);
    // Plain promises instead of await: both operations have to be pending at once, and the test
    // has to look at the recorder between them.
    std::promise<Outcome> rebuilt;
    std::promise<Outcome> folderSet;
    recorder_->addPrimaryAudioDevice(kMic, 96000, [&](bool ok, auto error) { rebuilt.set_value({ok, error}); });
    recorder_->setRecordingFolder(recordingFolder(), [&](bool ok, auto error) { folderSet.set_value({ok, error}); });
    auto rebuiltAnswer = rebuilt.get_future();
    auto folderAnswer = folderSet.get_future();
    // Asks with a wait of zero and so never blocks. This thread is the one that moves the clock,
    // so waiting here for the rebuild would keep the rebuild from ever coming due.
    const auto answered = [](auto& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // By now the rebuild has run up to its wait. The folder call has nothing to wait for itself,
    // so that it is unanswered shows that operations keep their order even across a delayed one.
    settle();
    EXPECT_FALSE(answered(rebuiltAnswer));
    EXPECT_FALSE(answered(folderAnswer));
    EXPECT_FALSE(recorder_->primaryInfo().captureGraph) << "the old graph went before the wait";
    EXPECT_TRUE(recorder_->isObservingDevice(kMic)) << "the queue answers while the recorder waits";
    EXPECT_EQ(state(), BRVRStateConfigurationChanging);

    // The stored setting is 3 s. After 2.75 s the rebuild must still be open; the next 0.25 s make
    // exactly 3.0 s, and both the rebuild and the folder call queued behind it are answered.
    passTime(2.75);
    EXPECT_FALSE(answered(rebuiltAnswer));
    passTime(0.25);
    ASSERT_TRUE(answered(rebuiltAnswer));
    ASSERT_TRUE(answered(folderAnswer));
    const Outcome again = rebuiltAnswer.get();
    ASSERT_TRUE(again.first) << (again.second ? again.second->message() : "");
    EXPECT_TRUE(folderAnswer.get().first);
    const auto info = recorder_->primaryInfo();
    ASSERT_TRUE(info.captureGraph);
    // Selecting the same microphone again must not be taken as "nothing to do": the graph has to
    // be another one, with the device still marked as selected by it.
    EXPECT_NE(info.captureGraph, first);
    EXPECT_TRUE(info.audioDevice->selected());
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_TRUE(clock_.sleeps().empty()) << "nothing sleeps on the recorder's queue";
}

TEST_F(BRVRRecorderTest, SecondaryStreamIdForAnUnknownDeviceLeavesTheStateAlone) {
    // The camera is a listed device, but no secondary stream uses it. The code is the one an
    // unknown device gets when it is added, yet here no transition takes place at all, so the
    // delegate must have heard nothing.
    const Outcome outcome =
        await([&](auto h) { recorder_->setSecondaryStreamId("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", kCamera, h); });
    EXPECT_FALSE(outcome.first);
    EXPECT_EQ(codeOf(outcome), BRVRErrorDeviceNotFound);
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_TRUE(delegate_.states().empty());
}

TEST_F(BRVRRecorderTest, AConfigurationRefusedDuringARecordingChangesNothing) {
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    ASSERT_TRUE(start().first);
    ASSERT_EQ(state(), BRVRStateRecording);

    struct Case {
        const char* name;
        std::function<Outcome(BRVRRecorderTest&)> op;
    };
    // Each row is an operation that would be accepted in Stopped or would alter the running
    // streams. There is no reset between the rows: the recording has to survive them all, one
    // after another.
    const Case cases[] = {
        {"no primary audio", [](auto& t) { return t.addAudio(""); }},
        {"another primary video", [](auto& t) { return t.addVideo(kCamera); }},
        {"system sound in",
         [](auto& t) { return t.await([&](auto h) { t.recorder_->addSystemAudioDeviceWithCompletionHandler(h); }); }},
        {"a secondary", [](auto& t) { return t.addSecondary(kCamera720); }},
        {"start again", [](auto& t) { return t.start(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = c.op(*this);
        // The code alone would not do: a refusal that also went to Error would have ended the
        // recording, so the state is checked after each row.
        EXPECT_EQ(codeOf(outcome), BRVRErrorInvalidRecorderState);
        EXPECT_EQ(state(), BRVRStateRecording);
        // Looks at what a half-made change would have disturbed: the held device and its id, its
        // selection, the observer on it, and the graph that is recording. Removing the audio
        // device, for instance, would show in the first four.
        const auto info = recorder_->primaryInfo();
        ASSERT_TRUE(info.audioDevice);
        EXPECT_EQ(info.audioDeviceId, kMic);
        EXPECT_TRUE(info.audioDevice->selected());
        EXPECT_TRUE(recorder_->isObservingDevice(kMic));
        EXPECT_TRUE(info.captureGraph && info.captureGraph->isRecording());
    }
    // The recording can still be stopped in the ordinary way after all the refusals.
    EXPECT_TRUE(stop().first);
    EXPECT_EQ(state(), BRVRStateStopped);
}

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(BRVRRecorderTest, StartAndStopRefusalsTable) {
    // Each row leaves out one thing a start needs. Both give the same code, so `detail`, the text
    // looked for in the error's description, is what tells which value was missed.
    struct Case {
        const char* name;
        bool withFolder;
        bool withStreamId;
        long code;
        const char* detail;
        std::vector<StateChange> states;
    };
    const Case cases[] = {
        {"no folder",
         false,
         true,
         BRVRErrorValueIsNil,
         "self.recordingFolder",
         {{BRVRStateStopped, BRVRStateStarting}, {BRVRStateStarting, BRVRStateError}}},
        {"no primary stream id",
         true,
         false,
         BRVRErrorValueIsNil,
         "self.primary.streamId",
         {{BRVRStateStopped, BRVRStateStarting}, {BRVRStateStarting, BRVRStateError}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(addAudio(kMic).first);
        if (c.withFolder) {
            ASSERT_TRUE(await([&](auto h) { recorder_->setRecordingFolder(recordingFolder(), h); }).first);
        }
        if (c.withStreamId) {
            ASSERT_TRUE(
                await([&](auto h) { recorder_->setPrimaryStreamId("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", h); }).first);
        }
        // The configuration above may have caused transitions of its own. They are dropped so that
        // the list holds the start's alone: Stopped to Starting, then Starting to Error.
        delegate_.clearStates();
        const Outcome outcome = start();
        EXPECT_FALSE(outcome.first);
        EXPECT_EQ(codeOf(outcome), c.code);
        ASSERT_TRUE(outcome.second);
        EXPECT_NE(outcome.second->localizedDescription().find(c.detail), std::string::npos)
            << outcome.second->localizedDescription();
        EXPECT_EQ(delegate_.states(), c.states);
        // A start that failed must leave the detection of screen changes switched on.
        EXPECT_TRUE(manager_->screenChangeDetectionEnabled());
        ASSERT_TRUE(await([&](auto h) { recorder_->resetWithCompletionHandler(h); }).first);
        // The next case starts without folder and stream id again.
        recorder_.reset();
        // A stream id kept from the first row would satisfy the second, which gives a folder and
        // must fail for want of the id. A new recorder has neither.
        makeRecorder(clock_);
    }
    // The recorder is a new one with nothing recording. Unlike a refused start, a refused stop
    // does not lead to Error.
    const Outcome stopped = stop();
    EXPECT_EQ(codeOf(stopped), BRVRErrorInvalidRecorderState);
    EXPECT_EQ(state(), BRVRStateStopped);
}

TEST_F(BRVRRecorderTest, AFailedStartCompletesTheGraphsThatStarted) {
    // The primary stream has all it needs and the secondary does not, so the start fails halfway.
    // The recorder must then end the primary's recording but keep its graph, which the test goes
    // on to question; only the reset at the end lets the graph and the secondary go.
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addSecondary(kCamera720).first);  // no stream id: the start fails on it
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    const Outcome outcome = start();
    EXPECT_EQ(codeOf(outcome), BRVRErrorValueIsNil);
    EXPECT_EQ(state(), BRVRStateError);
    const auto graph = recorder_->primaryInfo().captureGraph;
    ASSERT_TRUE(graph);
    const auto hub = graph->encoder();
    ASSERT_TRUE(hub) << "the primary had started";
    EXPECT_FALSE(hub->isRunning());
    EXPECT_FALSE(graph->isRecording());
    EXPECT_FALSE(graph->hasAudioValidator());
    // Samples that still come are not written.
    clock_.advance(1.0);
    settle();
    EXPECT_EQ(hub->countAudioIn(), 0);

    ASSERT_TRUE(await([&](auto h) { recorder_->resetWithCompletionHandler(h); }).first);
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_FALSE(recorder_->primaryInfo().captureGraph);
    EXPECT_TRUE(recorder_->secondaryDeviceIds().empty());
}

TEST_F(BRVRRecorderTest, ResetInStoppedIsHeardAndDropsEveryDevice) {
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addSecondary(kCamera720).first);
    delegate_.clearStates();
    ASSERT_TRUE(await([&](auto h) { recorder_->resetWithCompletionHandler(h); }).first);
    // A reset is reported even when it changes no state: the delegate hears one transition from
    // Stopped to Stopped.
    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateStopped, BRVRStateStopped}}));
    // The selection is a mark on the listed device itself. If the reset left it set, the device
    // would be refused later as already selected.
    EXPECT_FALSE(manager_->list()->at(kMic)->selected());
    EXPECT_FALSE(manager_->list()->at(kCamera720)->selected());
    EXPECT_FALSE(recorder_->isObservingDevice(kMic));
}

// ---------------------------------------------------------------------------
// Device loss

TEST_F(BRVRRecorderTest, UnpluggingTheMicrophoneWhileRecordingEndsInErrorWithTheDevice) {
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    ASSERT_TRUE(start().first);
    delegate_.clearStates();
    provider_->setPresent(kMic, false);
    settle();
    // The devices have a second to settle before the streams end.
    EXPECT_EQ(state(), BRVRStateRecording);
    passTime(1.0);
    EXPECT_EQ(state(), BRVRStateError);
    // Losing a device takes the recording straight to Error, without passing through Stopping as
    // an ordinary stop does.
    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateRecording, BRVRStateError}}));
    const auto reason = recorder_->errorReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->code(), BRVRErrorDeviceDisconnected);
    EXPECT_EQ(reason->localizedDescription(),
              "Recording stopped because the device was turned off or disconnected: Tone Microphone (ID: "
              "synthetic-microphone)");
    ASSERT_TRUE(reason->detail(BRVRDisconnectedDeviceNameKey));
    EXPECT_EQ(*reason->detail(BRVRDisconnectedDeviceNameKey), "Tone Microphone");
    // An abort drops the primary's graph and frees its microphone, whereas a failed start keeps
    // the graph until the reset.
    EXPECT_FALSE(recorder_->primaryInfo().captureGraph);
    EXPECT_FALSE(manager_->list()->at(kMic)->selected());

    // A second abort keeps the first reason.
    provider_->setPresent(kMic, true);
    settle();
    // No reset is needed after the abort: selecting a device leaves Error, and the folder and
    // stream id set at the beginning still hold, so the start that follows succeeds.
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(start().first);
    provider_->setPresent(kMic, false);
    settle();
    passTime(1.0);
    EXPECT_EQ(state(), BRVRStateError);
    EXPECT_EQ(recorder_->errorReason()->localizedDescription(), reason->localizedDescription());
}

TEST_F(BRVRRecorderTest, UnpluggingTheMicrophoneWhilePreviewingClearsThePrimaryStream) {
    // Outside a recording the loss of one device is no error, but it costs the primary stream both
    // its devices. The recorder stays in ConfigurationChanging for the second the devices are
    // given, then tells the delegate once and is Stopped, with no error reason.
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addVideo(kCamera).first);
    delegate_.clearStates();
    provider_->setPresent(kMic, false);
    settle();
    EXPECT_EQ(state(), BRVRStateConfigurationChanging);
    EXPECT_EQ(delegate_.primaryDisconnects(), 0) << "heard before the devices settled";
    passTime(1.0);
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_EQ(delegate_.states(), (std::vector<StateChange>{{BRVRStateStopped, BRVRStateConfigurationChanging},
                                                            {BRVRStateConfigurationChanging, BRVRStateStopped}}));
    EXPECT_EQ(delegate_.primaryDisconnects(), 1);
    const auto info = recorder_->primaryInfo();
    EXPECT_FALSE(info.captureGraph);
    EXPECT_FALSE(info.audioDevice);
    EXPECT_FALSE(info.videoDevice);
    // The camera was never unplugged. It has to be free again all the same, or it could not be
    // selected for a new stream.
    EXPECT_FALSE(manager_->list()->at(kCamera)->selected());
    EXPECT_FALSE(recorder_->errorReason());
}

TEST_F(BRVRRecorderTest, UnpluggingASecondaryCameraWhilePreviewingRemovesItsStream) {
    ASSERT_TRUE(addSecondary(kCamera720).first);
    provider_->setPresent(kCamera720, false);
    settle();
    // The secondary stream goes as soon as the queues have settled; no second has to pass on the
    // clock as it does for the primary. The primary's disconnect notice must stay out of it.
    EXPECT_TRUE(recorder_->secondaryDeviceIds().empty());
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_EQ(delegate_.primaryDisconnects(), 0);
    EXPECT_GE(delegate_.deviceListChanges(), 1);
    const auto list = recorder_->deviceList();
    const auto listed = list->find(kCamera720);
    ASSERT_NE(listed, list->end()) << "a device that went stays listed";
    EXPECT_FALSE(listed->second->active());
}

// A stream whose capture ended before the recording would record nothing:
// the start fails with the capture's own error. In a recording the error
// ends the recording.
TEST_F(BRVRRecorderTest, ARuntimeErrorRefusesTheNextStartOrAbortsTheRecording) {
    // An ASSERT inside a lambda leaves only the lambda. The calls are therefore wrapped in
    // ASSERT_NO_FATAL_FAILURE, which ends the test when the preparation failed. It runs twice
    // because the reset between the halves drops every device.
    const auto prepare = [&] {
        ASSERT_TRUE(addSecondary(kCamera720).first);
        ASSERT_TRUE(await([&](auto h) {
                        recorder_->setSecondaryStreamId("1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", kCamera720, h);
                    }).first);
        ASSERT_TRUE(addVideo(kCamera).first);
        ASSERT_TRUE(addAudio(kMic).first);
        ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    };
    ASSERT_NO_FATAL_FAILURE(prepare());
    const brv::Error failure = brv::capture::captureError(brv::capture::CaptureErrorDeviceFailed, "gone wrong");
    provider_->device(kCamera720)->failStreams(failure);
    // The notice comes through the graph's queue to the recorder's.
    EXPECT_TRUE(brv::test::runEventLoopUntil(
        [&] {
            settle();
            const auto info = recorder_->secondaryInfo(kCamera720);
            return info && info->captureFailure;
        },
        std::chrono::seconds(30)));
    // A capture that fails outside a recording is only noted in the stream's info. Neither the
    // state nor the error reason shows it until the next start looks at the note and is refused
    // with that same error.
    EXPECT_EQ(state(), BRVRStateStopped);
    EXPECT_FALSE(recorder_->errorReason());
    const Outcome refused = start();
    EXPECT_FALSE(refused.first);
    ASSERT_TRUE(refused.second);
    EXPECT_EQ(*refused.second, failure);
    EXPECT_EQ(state(), BRVRStateError);
    // An encoder that was never made and one that has stopped are both accepted; the one thing
    // ruled out is a primary still running after the refusal.
    const auto primaryHub = recorder_->primaryInfo().captureGraph->encoder();
    EXPECT_TRUE(!primaryHub || !primaryHub->isRunning()) << "the primary, started first, ended its recording";

    // A new graph has a new stream.
    ASSERT_TRUE(await([&](auto h) { recorder_->resetWithCompletionHandler(h); }).first);
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(start().first);
    provider_->device(kCamera)->failStreams(failure);
    // The notice comes through the graph's queue to the recorder's, which
    // gives the devices a second on the clock before it ends the streams.
    brv::test::runEventLoopUntil(
        [&] {
            // Small steps rather than a single second: the second counts from the arrival of the
            // notice, and when that happens is up to other threads. A full second passed too early
            // would be spent before the wait had begun.
            passTime(kWaitStep);
            return state() == BRVRStateError;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(state(), BRVRStateError);
    ASSERT_TRUE(recorder_->errorReason());
    EXPECT_EQ(*recorder_->errorReason(), failure);
    // The camera that failed is the primary's, but ending the recording removes the secondary
    // stream too.
    EXPECT_TRUE(recorder_->secondaryDeviceIds().empty());
}

TEST_F(BRVRRecorderTest, AddingASecondaryThatIsThereReplacesItsStream) {
    // Adding a device that already is a secondary counts as replacing its stream. It is not
    // refused as already selected, which is what happens to a camera the primary holds.
    ASSERT_TRUE(addSecondary(kCamera720).first);
    const auto first = recorder_->secondaryInfo(kCamera720)->captureGraph;
    ASSERT_TRUE(addSecondary(kCamera720).first);
    const auto info = recorder_->secondaryInfo(kCamera720);
    ASSERT_TRUE(info && info->captureGraph);
    EXPECT_NE(info->captureGraph, first);
    EXPECT_FALSE(first->videoSession()->isRunning());
    // Old and new stream use the same device. Letting go of the old one must not leave the device
    // unselected while the new one holds it.
    EXPECT_TRUE(info->videoDevice->selected());
    EXPECT_EQ(state(), BRVRStateStopped);
}

// The secondary stream's "Standard (motion)" preset scales a 1920 x 1080
// screen to about 859 x 483: the size the screen is asked for must be one it
// delivers, so that its pictures reach the encoder and its file is written.
TEST_F(BRVRRecorderTest, AScreenAtTheSecondaryStandardMotionPresetRecordsItsPictures) {
    // The scaling does not come out in whole pixels: 483 of 1080 lines is a factor of about 0.447,
    // and 1920 times that is 858.67. The width has to be rounded before the screen can be asked
    // for it.
    const auto preset = BRVRVideoQualitySettings::videoQualitySettingsForIdentifier(
        BRVRVideoQualitySettings::StandardMotion, BRVRVideoQualityDeviceTypeSecondary);
    ASSERT_TRUE(preset);
    ASSERT_TRUE(await([&](auto h) { recorder_->addSecondaryVideoDevice(kScreenDeviceId, *preset, h); }).first);
    ASSERT_TRUE(await([&](auto h) {
                    recorder_->setSecondaryStreamId("1A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9", kScreenDeviceId, h);
                }).first);
    // Only the folder and the secondary's own id are set. There is no primary device and no
    // primary stream id, so a secondary stream can be recorded alone.
    ASSERT_TRUE(await([&](auto h) { recorder_->setRecordingFolder(recordingFolder(), h); }).first);
    const auto graph = recorder_->secondaryInfo(kScreenDeviceId)->captureGraph;
    ASSERT_TRUE(graph);
    ASSERT_TRUE(start().first);
    // Fetched after the start, since it is the start that gives the graph its encoder. The graph
    // itself is held from before, to be asked for its files after the stop.
    const auto hub = graph->encoder();
    ASSERT_TRUE(hub);
    passTime(1.0);
    // The pictures cross the capture's and the encoder's own threads.
    EXPECT_TRUE(brv::test::runEventLoopUntil([&] { return hub->countVideoOut() > 0; }, std::chrono::seconds(30)))
        << "the screen's pictures never reached the encoder";
    ASSERT_TRUE(stop().first);
    std::set<std::string> files;
    brv::Error error;
    ASSERT_TRUE(graph->getFileList(&files, &error)) << error.message();
    // Without this an empty list would pass the loop below unseen. The count above shows that
    // pictures left the encoder; the sizes show that something reached the files.
    ASSERT_FALSE(files.empty());
    for (const auto& name : files) EXPECT_GT(std::filesystem::file_size(folder() / "rec" / name), 0u) << name;
}

// A microphone that delivers nothing but silence fails the audio checker; the
// report names the device and reaches the delegate on the recorder's
// validation queue.
TEST_F(BRVRRecorderTest, ASampleValidationFailureReachesTheDelegateWithItsDevice) {
    brv::capture::SyntheticDevice::Description silent;
    silent.uniqueID = "silent-microphone";
    silent.localizedName = "Silent Microphone";
    silent.modelID = "Synthetic Silent Microphone";
    silent.kind = brv::capture::DeviceKind::Microphone;
    silent.formats = {brv::capture::CaptureFormat::audio(44100, 2)};
    silent.amplitude = 0.0;
    registry_.addProvider(
        std::make_shared<brv::capture::SyntheticDeviceProvider>(clock_, std::vector{std::move(silent)}));
    // The provider joins after the recorder was set up, so the manager has to read the devices
    // anew before the silent microphone can be found by its id.
    ASSERT_TRUE(manager_->updateDeviceInformationWithError(nullptr));
    settle();
    ASSERT_TRUE(addAudio("silent-microphone").first);
    ASSERT_TRUE(setFolderAndPrimaryStream(recordingFolder()).first);
    ASSERT_TRUE(start().first);
    // The checker looks at a buffer every 30 s of the recording.
    const auto silenceReported = [&] {
        // Searches for this device with this code instead of counting reports, so that a report of
        // another kind neither satisfies the wait nor fails it.
        for (const auto& [id, error] : delegate_.validationFailures()) {
            if (id == "silent-microphone" && error.code() == BRVRErrorAudioAllZero) return true;
        }
        return false;
    };
    // The clock moves in steps, so that the samples of each step are handed
    // on before the next come; the report then crosses the graph's threads,
    // which take their time under load: the wait ends as soon as it is in.
    passTime(31.0);
    // The 31 s just passed go one second beyond the checker's interval of 30 s, so a check has
    // come due. Only the report's way to the delegate is waited for here, in real time.
    brv::test::runEventLoopUntil(silenceReported, std::chrono::seconds(30));
    EXPECT_TRUE(silenceReported());
    // A failed validation is a report and no more: the recording went on and stops normally.
    EXPECT_TRUE(stop().first);
}

// ---------------------------------------------------------------------------
// Previews

TEST_F(BRVRRecorderTest, PreviewsAreHandedOutTakenBackAndRebuilt) {
    ASSERT_TRUE(addAudio(kMic).first);
    ASSERT_TRUE(addVideo(kScreenDeviceId).first);
    ASSERT_TRUE(addSecondary(kCamera720).first);

    // The returned flag and the layer are two separate answers. For the display the call succeeds
    // and the layer stays null, so a caller must check both.
    brv::capture::PreviewLayerPtr layer;
    brv::Error error;
    // A display as primary video has no preview; that is still success.
    ASSERT_TRUE(recorder_->getPreviewLayer(&layer, kScreenDeviceId, &error));
    EXPECT_FALSE(layer);
    ASSERT_TRUE(recorder_->getPreviewLayer(&layer, kCamera720, &error));
    ASSERT_TRUE(layer);
    clock_.advance(0.5);
    settle();
    brv::test::runEventLoopUntil([&] { return layer->frameCount() > 0; }, std::chrono::milliseconds(500));
    EXPECT_GT(layer->frameCount(), 0u);
    ASSERT_TRUE(layer->latestFrame());
    EXPECT_EQ(layer->latestFrame()->pixelBuffer()->width(), 320);

    // The camera is listed, but no stream uses it, and that is an error, unlike the display's
    // missing preview. The layer from before is used again below, so the refused call must leave
    // it in place.
    EXPECT_FALSE(recorder_->getPreviewLayer(&layer, kCamera, &error));
    EXPECT_EQ(error.code(), BRVRErrorPreviewNotAvailable);

    // Taking the preview back detaches the layer already handed out. The pointer remains usable
    // but belongs to no capture any more, and the rebuilt preview comes as a different layer.
    recorder_->releaseSecondaryPreviewLayerForDeviceId(kCamera720);
    EXPECT_FALSE(layer->isAttached());
    std::promise<bool> rebuilt;
    recorder_->recreateCaptureGraphPreviewLayer(kCamera720, [&](bool ok) { rebuilt.set_value(ok); });
    // Blocks until the answer is there, so the rebuild has to finish without this thread running
    // events or moving the clock.
    EXPECT_TRUE(rebuilt.get_future().get());
    brv::capture::PreviewLayerPtr again;
    ASSERT_TRUE(recorder_->getPreviewLayer(&again, kCamera720, &error));
    ASSERT_TRUE(again);
    EXPECT_NE(again, layer);

    // Plain variables suffice because the handler must have run by the time the call returns.
    // `result` begins as true, so that false can only have come from the handler.
    bool called = false;
    bool result = true;
    recorder_->recreateCaptureGraphPreviewLayer("no-such-device", [&](bool ok) {
        called = true;
        result = ok;
    });
    EXPECT_TRUE(called) << "answered before it returns";
    EXPECT_FALSE(result);
}

TEST_F(BRVRRecorderTest, AudioLevelFollowsTheMicrophone) {
    // With no microphone selected the level reads as exactly 0, which is also what the wait below
    // takes as "nothing measured yet".
    EXPECT_EQ(recorder_->getAudioLevel(), 0.0f);
    ASSERT_TRUE(addAudio(kMic).first);
    clock_.advance(0.2);
    settle();
    const auto graph = recorder_->primaryInfo().captureGraph;
    brv::test::runEventLoopUntil([&] { return recorder_->getAudioLevel() != 0.0f; }, std::chrono::milliseconds(500));
    // The tone's amplitude of 8000 is about -15 dB: well inside the scale.
    const float level = recorder_->getAudioLevel();
    // The -15 dB are the tone's effective value: 8000 divided by the square root of 2 is about
    // 5657, which is 0.173 of the 16-bit full scale of 32768, or -15.3 dB. The bounds are wide
    // because the point is that the level follows the tone, not its exact place.
    EXPECT_GT(level, 0.4f);
    EXPECT_LT(level, 0.8f);
}

}  // namespace
