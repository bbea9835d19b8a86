/*
 * Parser events grow a stack with one frame per open element; when an element ends, its frame is
 * folded into its parent's lists, and the outermost frame goes into value_. Events outside the
 * response element are dropped, because stack_ is set just while that element is open. The end of
 * the response also builds simplified_, the form finalValue gives for a complete reply.
 */
#include "recorder/Liftwell/Server/BRVSOAPXMLAccumulator.h"

#include "Groundwork/BRVLog.h"

namespace liftwell {

namespace {

SoapValue::Dictionary simplifiedEntries(const std::map<std::string, std::vector<SoapValue>>& lists) {
    SoapValue::Dictionary result;
    for (const auto& [key, list] : lists) {
        if (list.empty()) continue;
        // A child that occurs once is stored bare, a repeated one as a list: a single "a" holding
        // 1 gives "1", two holding 1 and 2 give both in order.
        result[key] = list.size() == 1 ? list.front() : SoapValue(list);
    }
    return result;
}

}  // namespace

BRVSOAPXMLAccumulator::BRVSOAPXMLAccumulator(std::string responseTag, std::string resultTag)
    : response_(std::move(responseTag)), result_(std::move(resultTag)) {}

std::optional<SoapDictionary> BRVSOAPXMLAccumulator::finalValue() const {
    if (!value_) return std::nullopt;
    if (simplified_) return simplified_;
    // A reply cut off inside the response: what the finished elements gave.
    SoapDictionary partial;
    for (const auto& [key, list] : *value_)
        if (!list.empty()) partial[key] = list.front();
    return partial;
}

void BRVSOAPXMLAccumulator::startElement(const std::string& name, const Attributes&) {
    std::string key = name;
    // The response begins once; a nested element of the same name is an ordinary child, and a
    // later one is ignored.
    if (name == response_ && !value_) {
        value_.emplace();
        stack_.emplace();
        key = "response";
    }
    if (stack_) stack_->push_back({key, std::nullopt, std::nullopt});
}

void BRVSOAPXMLAccumulator::characters(std::string_view text) {
    if (!stack_ || stack_->empty()) return;
    BRVXMLParsingStackFrame& top = stack_->back();
    // The parser may deliver one text in several pieces, so they are appended.
    if (!top.value) top.value.emplace();
    top.value->append(text);
}

void BRVSOAPXMLAccumulator::endElement(const std::string&) {
    if (!stack_ || stack_->empty()) return;
    BRVXMLParsingStackFrame frame = std::move(stack_->back());
    stack_->pop_back();
    const bool responseEnded = stack_->empty();
    std::map<std::string, std::vector<SoapValue>>* target = nullptr;
    if (!responseEnded) {
        BRVXMLParsingStackFrame& parent = stack_->back();
        if (!parent.dict) parent.dict.emplace();
        target = &*parent.dict;
    } else {
        target = &*value_;
        stack_.reset();
    }
    // Indexing creates the key even for an element with neither children nor text, leaving an
    // empty list that simplifiedEntries skips. If there are children, the element's own text is
    // dropped.
    std::vector<SoapValue>& list = (*target)[frame.key];
    if (frame.dict)
        list.emplace_back(simplifiedEntries(*frame.dict));
    else if (frame.value)
        list.emplace_back(*frame.value);
    if (!responseEnded) return;

    SoapDictionary done;
    // An empty dictionary here means the response had children but none gave a value, as with a
    // lone empty result element; result_ is then still present, with an empty dictionary.
    std::vector<SoapValue>& responses = (*value_)["response"];
    if (responses.size() == 1 && responses.front().dictionary() && responses.front().dictionary()->empty())
        done["response"] = SoapValue::Dictionary{{result_, SoapValue::Dictionary{}}};
    else if (responses.empty())
        done["response"] = SoapValue::Dictionary{};
    else {
        if (responses.size() > 1)
            groundwork::BRVLogError("Unexpected multiple %s XML Elements in SOAP Response", "response");
        done["response"] = responses.front();
    }
    simplified_ = std::move(done);
}

void BRVSOAPXMLAccumulator::parseError(const brv::Error&) {
    groundwork::BRVLog("%s XML parsing error occurred", response_.c_str());
}

}  // namespace liftwell
