/*
 * Checks the parameters of a SOAP operation and converts them to C++ values. SoapParameters::read
 * first compares the operation's children with the expected names and stores them by name; the
 * getters then look an element up, test its form and either return the value or fill a soap:Client
 * fault and return nothing. The single-value getters build on text(), while record and records
 * build on leafRecord, which reports a plain reason that they turn into a fault. The form checks
 * look at the spelling of a text, not at its meaning.
 */
#include "devserver/soap/SoapParameters.h"

#include <regex>

namespace devserver::soap {
namespace {

using brv::xml::XMLElement;

std::nullopt_t refuse(SoapFault* fault, const std::string& why) {
    if (fault) *fault = SoapFault::client(why);
    return std::nullopt;
}

// An empty element counts as a leaf too, so text() accepts it and nonEmptyText() is the one to
// refuse it.
bool isLeaf(const XMLElement& element) { return element.children().empty(); }

// True when the element's text is all inside its child elements (a list or
// record holds no text of its own).
bool onlyChildren(const XMLElement& element) {
    // Compares the children's joined text with the element's whole text. Children "1" and "2" give
    // "12"; a stray "x" between them makes the whole "1x2", and the mismatch shows it. Text
    // without any child fails as well, while an empty element passes.
    std::string childText;
    for (const auto& child : element.children()) childText += child.stringValue();
    return childText == element.stringValue();
}

}  // namespace

bool isGuid(const std::string& text) {
    // regex_match must fit the whole string, so braces or spaces around a GUID are refused. The
    // static pattern is compiled on the first call only.
    static const std::regex pattern("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    return std::regex_match(text, pattern);
}

bool isDecimalNumber(const std::string& text) {
    // Takes "12", "-0.5", "5.", ".5" and "1e-3"; refuses "", "+1" and ".". Forms such as "inf",
    // "nan" and "0x1F", which std::stod would read, fail here too. The length is tested first, so
    // the regex gets at most 64 characters.
    static const std::regex pattern("-?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][-+]?[0-9]+)?");
    return text.size() <= 64 && std::regex_match(text, pattern);
}

bool isUnsignedDecimal(const std::string& text) {
    // "007" passes; "", "-1" and "+1" do not. Only digits and length are tested, not whether the
    // value fits an integer type.
    static const std::regex pattern("[0-9]{1,20}");
    return std::regex_match(text, pattern);
}

bool isUtcMillisecondsTime(const std::string& text) {
    // Digits are counted, not checked against a calendar, so month 13 has the right form. The
    // three decimals and the Z are mandatory.
    static const std::regex pattern("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
    return std::regex_match(text, pattern);
}

// Stops at the first offence and returns no partial map. An empty element gives an empty map, so
// callers that need certain names must check for them, as record and records do. `reason` may be
// null.
std::optional<std::map<std::string, std::string>> leafRecord(const XMLElement& element,
                                                             const std::set<std::string>& allowed,
                                                             std::string* reason) {
    std::map<std::string, std::string> values;
    if (!onlyChildren(element)) {
        if (reason) *reason = "<" + element.name() + "> holds text beside its child elements";
        return std::nullopt;
    }
    for (const auto& child : element.children()) {
        const std::string name = child.name();
        if (!allowed.count(name)) {
            if (reason) *reason = "unexpected <" + name + "> in <" + element.name() + ">";
            return std::nullopt;
        }
        // Looking in the map before storing catches a repeated name; the assignment below would
        // otherwise replace the first value with the later one.
        if (!isLeaf(child) || values.count(name)) {
            if (reason) *reason = "<" + name + "> in <" + element.name() + "> must be one text element";
            return std::nullopt;
        }
        values[name] = child.stringValue();
    }
    return values;
}

std::optional<SoapParameters> SoapParameters::read(const XMLElement& operation, const std::vector<std::string>& names,
                                                   SoapFault* fault) {
    const auto children = operation.children();
    std::vector<std::string> found;
    for (const auto& child : children) found.push_back(child.name());
    // Comparing the vectors checks count, order and spelling at once: for names {a, b}, the
    // children b, a are refused, and so are a, b, b.
    if (found != names) {
        std::string expected, got;
        for (const auto& n : names) expected += (expected.empty() ? "" : ", ") + n;
        for (const auto& n : found) got += (got.empty() ? "" : ", ") + n;
        return refuse(fault, operation.localName() + " takes the parameters (" + expected + "), got (" + got + ")");
    }
    SoapParameters parameters;
    for (const auto& child : children) {
        // Parameters are unqualified children in the operation's namespace.
        if (child.namespaceURI().value_or("") != kServiceNamespace)
            return refuse(fault, "Parameter " + child.name() + " is not in namespace " + kServiceNamespace);
        // Since the children matched `names`, the map ends up with an entry for each of them,
        // which the getters' at() calls rely on.
        parameters.elements_.emplace(child.name(), child);
    }
    return parameters;
}

std::optional<std::string> SoapParameters::text(const std::string& name, SoapFault* fault) const {
    // at() throws std::out_of_range for a name that was not given to read(), so a misspelt name in
    // calling code shows up as an exception, not as a client fault.
    const XMLElement& element = elements_.at(name);
    if (!isLeaf(element)) return refuse(fault, "Parameter " + name + " must be text");
    return element.stringValue();
}

std::optional<std::string> SoapParameters::nonEmptyText(const std::string& name, SoapFault* fault) const {
    auto value = text(name, fault);
    // When text() returned nothing it has already set the fault, so only a present but empty value
    // is refused here. A value of spaces is not empty.
    if (value && value->empty()) return refuse(fault, "Parameter " + name + " must not be empty");
    return value;
}

std::optional<bool> SoapParameters::boolean(const std::string& name, SoapFault* fault) const {
    const auto value = text(name, fault);
    if (!value) return std::nullopt;
    // Exactly these two spellings count; "True" is refused, and so are "1" and "0", which XML
    // Schema's boolean allows.
    if (*value == "true") return true;
    if (*value == "false") return false;
    return refuse(fault, "Parameter " + name + " must be true or false");
}

std::optional<double> SoapParameters::number(const std::string& name, SoapFault* fault) const {
    const auto value = text(name, fault);
    if (!value) return std::nullopt;
    // The form check has to come before std::stod, which throws on text without a number and
    // ignores trailing characters, so that "5abc" would read as 5.
    if (!isDecimalNumber(*value)) return refuse(fault, "Parameter " + name + " must be a decimal number");
    return std::stod(*value);
}

std::optional<std::string> SoapParameters::guidText(const std::string& name, SoapFault* fault) const {
    const auto value = text(name, fault);
    if (!value) return std::nullopt;
    if (!isGuid(*value)) return refuse(fault, "Parameter " + name + " must be a GUID");
    return value;
}

std::optional<std::vector<std::string>> SoapParameters::guidList(const std::string& name, SoapFault* fault) const {
    // A parameter element without children passes the checks and gives an empty list, which is
    // distinct from the refusal's empty optional.
    std::vector<std::string> guids;
    if (!onlyChildren(elements_.at(name)))
        return refuse(fault, "Parameter " + name + " must hold only <guid> elements");
    for (const auto& child : elements_.at(name).children()) {
        // The caller writes each one as <guid xsi:type="s1:guid">...</guid>.
        if (child.name() != "guid" || !isLeaf(child) || !isGuid(child.stringValue()))
            return refuse(fault, "Parameter " + name + " must hold only <guid> elements with a GUID");
        // The value is compared as literal text, so a prefix other than s1 is refused whatever
        // namespace it is bound to.
        if (child.attribute("xsi:type").value_or("") != "s1:guid")
            return refuse(fault, "Parameter " + name + ": <guid> must carry xsi:type=\"s1:guid\"");
        guids.push_back(child.stringValue());
    }
    return guids;
}

std::optional<std::map<std::string, std::string>> SoapParameters::record(const std::string& name,
                                                                         const std::set<std::string>& allowed,
                                                                         const std::set<std::string>& required,
                                                                         SoapFault* fault) const {
    std::string reason;
    auto values = leafRecord(elements_.at(name), allowed, &reason);
    if (!values) return refuse(fault, "Parameter " + name + ": " + reason);
    // leafRecord has ruled out unknown and repeated names, so only missing ones remain to be
    // found. Names in `allowed` but not in `required` may be absent from the map.
    for (const auto& key : required)
        if (!values->count(key)) return refuse(fault, "Parameter " + name + " lacks <" + key + ">");
    return values;
}

std::optional<std::vector<std::map<std::string, std::string>>> SoapParameters::records(
    const std::string& name, const std::string& itemName, const std::set<std::string>& keys, SoapFault* fault) const {
    // Items keep their document order, and one bad item refuses the whole list. No items at all
    // gives an empty list.
    std::vector<std::map<std::string, std::string>> items;
    if (!onlyChildren(elements_.at(name)))
        return refuse(fault, "Parameter " + name + " must hold only <" + itemName + ">");
    for (const auto& child : elements_.at(name).children()) {
        if (child.name() != itemName) return refuse(fault, "Parameter " + name + " must hold only <" + itemName + ">");
        std::string reason;
        auto values = leafRecord(child, keys, &reason);
        if (!values) return refuse(fault, "Parameter " + name + ": " + reason);
        // The names are unique and come from `keys`, so equal sizes mean none is missing: for keys
        // {a, b}, an item with only a gives 1 against 2.
        if (values->size() != keys.size())
            return refuse(fault, "Parameter " + name + ": incomplete <" + itemName + ">");
        items.push_back(std::move(*values));
    }
    return items;
}

}  // namespace devserver::soap
