/*
 * Turns a stream of parser events into nested reply values with a stack of open elements. An
 * element gathers text or children in its frame and, when it closes, is converted and filed under
 * its name in the parent's frame, so values are built from the leaves up. The stack exists only
 * between the response element's start and end, and elements and text outside that span are
 * ignored. The result element is lifted out in a last step, after parsing.
 */
#include "Groundwork/SOAP/SoapXMLAccumulator.h"

#include "Groundwork/BRVLog.h"

namespace groundwork {

namespace {

// One child is a value, several are a list, none is nothing.
SoapDictionary normalized(const std::map<std::string, std::vector<SoapValue>>& lists) {
    SoapDictionary out;
    for (const auto& [key, list] : lists) {
        if (list.size() == 1)
            out.emplace(key, list.front());
        else if (list.size() > 1)
            out.emplace(key, SoapValue(list));
    }
    return out;
}

}  // namespace

SoapXMLAccumulator::SoapXMLAccumulator(std::string responseTag, std::string resultTag)
    : response_(std::move(responseTag)), result_(std::move(resultTag)) {}

std::optional<SoapDictionary> SoapXMLAccumulator::Value() const {
    if (brokeInsideResponse_) return std::nullopt;
    return value_;
}

void SoapXMLAccumulator::startElement(const std::string& name, const Attributes&) {
    std::string key = name;
    // Only the first such element opens the reply; a nested element of the same name is an
    // ordinary child.
    if (name == response_ && !value_) {
        stack_.emplace();
        value_.emplace();
        key = "response";
    }
    if (!stack_) return;
    stack_->push_back(Frame{std::nullopt, std::move(key), std::nullopt});
}

void SoapXMLAccumulator::characters(std::string_view text) {
    if (!stack_ || stack_->empty()) return;
    Frame& top = stack_->back();
    if (!top.value) top.value.emplace();
    top.value->append(text);
}

void SoapXMLAccumulator::endElement(const std::string&) {
    if (!stack_ || stack_->empty()) return;
    Frame frame = std::move(stack_->back());
    stack_->pop_back();

    const bool wasResponse = stack_->empty();
    std::map<std::string, std::vector<SoapValue>>* target;
    if (!wasResponse) {
        Frame& parent = stack_->back();
        if (!parent.dict) parent.dict.emplace();
        target = &*parent.dict;
    } else {
        target = &topLists_;
        stack_.reset();
    }

    // This creates the key even when the element turns out empty, and normalized() later drops it:
    // an A with text x beside an empty A yields the text x, not a list of two.
    std::vector<SoapValue>& list = (*target)[frame.key];
    // Children win over text: the text of an element with children is only
    // the layout between them.
    if (frame.dict)
        list.emplace_back(normalized(*frame.dict));
    else if (frame.value)
        list.emplace_back(*frame.value);

    if (!wasResponse) return;
    const std::vector<SoapValue>& responses = topLists_["response"];
    // A response whose children are all empty counts as an empty result, which liftedReply() turns
    // into null; a response with neither children nor text becomes an empty dictionary and stays
    // one.
    if (responses.size() == 1 && responses.front().dictionary() && responses.front().dictionary()->empty()) {
        (*value_)["response"] = SoapDictionary{{result_, SoapDictionary{}}};
    } else if (responses.empty()) {
        (*value_)["response"] = SoapDictionary{};
    } else {
        if (responses.size() > 1) BRVLog("Unexpected multiple %s XML Elements in SOAP Response", frame.key.c_str());
        (*value_)["response"] = responses.front();
    }
}

void SoapXMLAccumulator::parseError(const brv::Error&) {
    BRVLog("%s", "SoapXMLAccumulator::parseErrorOccurred");
    BRVLog("XML parsing error occurred");
    // Once the response element has closed, the stack is gone and an error further on leaves the
    // reply valid.
    if (stack_) brokeInsideResponse_ = true;
}

std::optional<SoapDictionary> SoapXMLAccumulator::liftedReply() const {
    std::optional<SoapDictionary> value = Value();
    if (!value) return std::nullopt;
    auto response = value->find("response");
    if (response != value->end()) {
        if (const SoapValue* result = response->second.find(result_)) {
            const SoapDictionary* asDictionary = result->dictionary();
            SoapValue lifted = (asDictionary && asDictionary->empty()) ? SoapValue() : *result;
            return SoapDictionary{{"response", lifted}};
        }
    }
    return value;
}

std::optional<SoapDictionary> SoapXMLAccumulator::replyDictionaryFromXML(const std::string& xml,
                                                                         const std::string& method) {
    SoapXMLAccumulator accumulator(method + "Response", method + "Result");
    brv::xml::SaxParser parser(accumulator);
    parser.parse(xml);
    return accumulator.liftedReply();
}

}  // namespace groundwork
