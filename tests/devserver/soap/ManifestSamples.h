// A recording manifest written from the description of its elements: one
// captured stream with one file, one presentation stream with one slide
// change, two segments.
#pragma once

#include <string>

namespace soaptest {

// The finalize tests use this id to look up the stored recording. It is written in upper case, and
// the lookup uses the same spelling. Being inline, it is one object however many test files
// include the header.
inline const std::string kRecordingId = "C0FFEE00-1111-4222-8333-444455556666";

// Gives the same text for the same session id. The finalize test relies on this: it calls the
// function again and compares the result with the stored manifest byte by byte. The id is inserted
// without escaping, so it must be fit for XML as it is. Passing an id the server does not know
// yields a well-formed manifest that must still be refused.
inline std::string manifestXml(const std::string& sessionId) {
    // The parts agree with each other, and edits should keep it so. The stream starts and ends
    // with the recording, the slide change at 02:01 lies between the two, and both mentions of
    // deck.ppt give 2048 bytes. The xsi prefix declared on the root is needed by the xsi:type of
    // the event data. A test expects exactly one captured stream. The segments leave out the span
    // from 12.5 to 20.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<RecordingInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<EnableUploadApi>true</EnableUploadApi><DeliveryID></DeliveryID>"
           "<PublicID>" +
           kRecordingId +
           "</PublicID>"
           "<SessionID>" +
           sessionId +
           "</SessionID>"
           "<SessionLabel>Week 1: Motion</SessionLabel>"
           "<SessionGroupID>7e52c243-b593-414e-800a-aa086a42194b</SessionGroupID>"
           "<Description></Description>"
           "<StartTime>2026-12-17T02:00:00.250Z</StartTime><EndTime>2026-12-17T02:10:00.000Z</EndTime>"
           "<TimeOffset>-1.5</TimeOffset>"
           "<EnableMacRecorderEventFileTracking>true</EnableMacRecorderEventFileTracking>"
           "<Streams><Stream><PublicID>0A1B2C3D-0000-4000-8000-000000000001</PublicID><Tag>DV</Tag>"
           "<Type>Archival</Type><StartTime>2026-12-17T02:00:00.250Z</StartTime>"
           "<EndTime>2026-12-17T02:10:00.000Z</EndTime><IsBroadcast>false</IsBroadcast>"
           "<MediaFileType>mp4</MediaFileType><Files><FileInfo><FilePath>/home/ada/Rec/x/DV.mp4</FilePath>"
           "<Length>1048576</Length></FileInfo></Files></Stream></Streams>"
           "<EventStreams><EventStream><PublicID>9E000000-0000-4000-8000-000000000002</PublicID>"
           "<Type>PowerPoint</Type><EventTargets><EventTarget>"
           "<PublicID>0A1B2C3D-0000-4000-8000-000000000003</PublicID>"
           "<EventSource><FilePath>deck.ppt</FilePath><Length>2048</Length></EventSource>"
           "<EventFiles><FileInfo><FilePath>/home/ada/Rec/x/deck.ppt</FilePath><Length>2048</Length></FileInfo>"
           "</EventFiles><Events><Event><TimeStamp>2026-12-17T02:01:00.000Z</TimeStamp>"
           "<Data xsi:type=\"PowerPointEventData\"><SlideNum>2</SlideNum></Data></Event></Events>"
           "<EventContentOnClient>false</EventContentOnClient></EventTarget></EventTargets></EventStream>"
           "</EventStreams>"
           "<Segments><Segment><Start>0</Start><End>12.5</End>"
           "<StreamPublicID>00000000-0000-0000-0000-000000000000</StreamPublicID></Segment>"
           "<Segment><Start>20</Start><End>600</End>"
           "<StreamPublicID>00000000-0000-0000-0000-000000000000</StreamPublicID></Segment></Segments>"
           "<ClientInfo><Type>Mac</Type><MachineID>bWFjaGluZQ==</MachineID><IPAddress>10.0.0.2</IPAddress>"
           "<ClientBuildVersion>42</ClientBuildVersion><ClientAppsVersion>1.2.3</ClientAppsVersion>"
           "<OSVersion>12.6</OSVersion><ClientName>host</ClientName></ClientInfo>"
           "</RecordingInfo>";
}

}  // namespace soaptest
