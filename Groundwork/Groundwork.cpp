// The shared foundation library of the recorder, Liftwell and Deckhand.
