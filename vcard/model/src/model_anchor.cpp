// Keeps the model library non-empty while its parts are being added.
