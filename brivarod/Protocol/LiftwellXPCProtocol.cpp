// The interface is declared in LiftwellXPCProtocol.h.
