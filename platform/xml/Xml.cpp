// libxml2 wrappers: event parser, DOM with XPath, writer.
