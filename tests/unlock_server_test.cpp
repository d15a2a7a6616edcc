// Requests that no product sends, many at once, and the settings the server refuses.
