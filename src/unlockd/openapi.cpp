// The OpenAPI 3.1 document of the vendor's API, served at /api/v1/openapi.json.
#include "api.h"

namespace rsahex
{
// Gives the API's description as one constant JSON text, the same for every call and independent
// of the server's state or settings. Nothing here ties it to the handlers: a route, field, limit
// or error code that changes there has to be changed here by hand. Within the text the parts are
// joined by name, so renaming a schema or a response means changing each $ref to it as well. The
// bearer rule at the top holds for every operation except the document's own, whose empty security
// list lifts it.
const std::string& openApiDocument()
{
    // Built once, at the first call, even when threads call together. In a raw string quotes and
    // backslashes stand for themselves, so the \" in a description reaches the reader as a JSON
    // escape; taking the backslash away would end the JSON string early. The text runs to the
    // first closing parenthesis followed by openapi and a quote, so that sequence must not occur
    // inside it. A C++ comment inside would become part of the document and make it invalid JSON.
    // The opening brace follows the delimiter directly, so the text starts without a blank line.
    static const std::string document = R"openapi({
  "openapi": "3.1.0",
  "info": {
    "title": "rsahex-unlockd vendor API",
    "version": "1.0.0",
    "description": "Licences, their machines and the audit trail of an rsahex-unlockd server. Every request but this document's carries a token made by `rsahex-unlockd token add`; every error is `{\"error\": {\"code\", \"message\"}}` with a stable code.",
    "license": {
      "name": "Proprietary",
      "identifier": "LicenseRef-rsahex"
    }
  },
  "servers": [
    {
      "url": "http://127.0.0.1:8080",
      "description": "A server on loopback, as the README starts it."
    }
  ],
  "security": [
    {
      "bearer": []
    }
  ],
  "tags": [
    {
      "name": "licences",
      "description": "Licences and their machines."
    },
    {
      "name": "products",
      "description": "The products the server holds keys for."
    },
    {
      "name": "events",
      "description": "The audit trail."
    },
    {
      "name": "sessions",
      "description": "Customers signed in on the account pages."
    },
    {
      "name": "document",
      "description": "This document."
    }
  ],
  "paths": {
    "/api/v1/products": {
      "get": {
        "operationId": "listProducts",
        "summary": "List the products",
        "tags": [
          "products"
        ],
        "responses": {
          "200": {
            "description": "The products.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/ProductList"
                }
              }
            }
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          }
        }
      }
    },
    "/api/v1/licences": {
      "get": {
        "operationId": "listLicences",
        "summary": "List licences, a page at a time",
        "tags": [
          "licences"
        ],
        "description": "In the order they were made, so that a page stays the same while licences are added.",
        "parameters": [
          {
            "name": "product",
            "in": "query",
            "description": "Only this product's.",
            "schema": {
              "type": "string"
            }
          },
          {
            "name": "email",
            "in": "query",
            "description": "Only this address's, without regard to case.",
            "schema": {
              "type": "string"
            }
          },
          {
            "name": "state",
            "in": "query",
            "description": "Only licences in this state.",
            "schema": {
              "type": "string",
              "enum": [
                "active",
                "revoked",
                "expired"
              ]
            }
          },
          {
            "name": "limit",
            "in": "query",
            "description": "How many items a page holds, 50 unless given.",
            "schema": {
              "type": "integer",
              "minimum": 1,
              "maximum": 1000
            }
          },
          {
            "name": "cursor",
            "in": "query",
            "description": "The next field of the page before.",
            "schema": {
              "type": "string"
            }
          }
        ],
        "responses": {
          "200": {
            "description": "A page of licences.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/LicenceList"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          }
        }
      },
      "post": {
        "operationId": "createLicence",
        "summary": "Make a licence",
        "tags": [
          "licences"
        ],
        "description": "With an Idempotency-Key, a repeat of the same body gets the first answer and makes nothing; another body with the same key gets 409.",
        "parameters": [
          {
            "name": "Idempotency-Key",
            "in": "header",
            "description": "Any text of at most 255 bytes that names this creation.",
            "schema": {
              "type": "string",
              "maxLength": 255
            }
          }
        ],
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/NewLicence"
              }
            }
          }
        },
        "responses": {
          "201": {
            "description": "The licence made.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/Licence"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          },
          "409": {
            "$ref": "#/components/responses/Conflict"
          }
        }
      }
    },
    "/api/v1/licences/{id}": {
      "parameters": [
        {
          "name": "id",
          "in": "path",
          "required": true,
          "description": "The licence's number.",
          "schema": {
            "type": "integer",
            "minimum": 1
          }
        }
      ],
      "get": {
        "operationId": "getLicence",
        "summary": "A licence with its machines",
        "tags": [
          "licences"
        ],
        "responses": {
          "200": {
            "description": "The licence.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/LicenceDetail"
                }
              }
            }
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          }
        }
      },
      "patch": {
        "operationId": "changeLicence",
        "summary": "Change a licence's machines, expiry or user",
        "tags": [
          "licences"
        ],
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/LicenceChange"
              }
            }
          }
        },
        "responses": {
          "200": {
            "description": "The licence as changed.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/LicenceDetail"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          },
          "409": {
            "$ref": "#/components/responses/Conflict"
          }
        }
      },
      "delete": {
        "operationId": "deleteLicence",
        "summary": "Delete a licence and its machines",
        "description": "Its machines, its mailed links, its mail still waiting and every session of its address go with it; its number is never given again.",
        "tags": [
          "licences"
        ],
        "responses": {
          "204": {
            "description": "Deleted."
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          }
        }
      }
    },
    "/api/v1/licences/{id}/revoke": {
      "parameters": [
        {
          "name": "id",
          "in": "path",
          "required": true,
          "description": "The licence's number.",
          "schema": {
            "type": "integer",
            "minimum": 1
          }
        }
      ],
      "post": {
        "operationId": "revokeLicence",
        "summary": "Revoke a licence",
        "description": "Ends every session of its address; its mailed links set no password while it is revoked.",
        "tags": [
          "licences"
        ],
        "responses": {
          "200": {
            "description": "The licence, revoked.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/LicenceDetail"
                }
              }
            }
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          },
          "409": {
            "$ref": "#/components/responses/Conflict"
          }
        }
      }
    },
    "/api/v1/licences/{id}/restore": {
      "parameters": [
        {
          "name": "id",
          "in": "path",
          "required": true,
          "description": "The licence's number.",
          "schema": {
            "type": "integer",
            "minimum": 1
          }
        }
      ],
      "post": {
        "operationId": "restoreLicence",
        "summary": "Undo a revocation",
        "tags": [
          "licences"
        ],
        "responses": {
          "200": {
            "description": "The licence, active again.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/LicenceDetail"
                }
              }
            }
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          },
          "409": {
            "$ref": "#/components/responses/Conflict"
          }
        }
      }
    },
    "/api/v1/licences/{id}/password": {
      "parameters": [
        {
          "name": "id",
          "in": "path",
          "required": true,
          "description": "The licence's number.",
          "schema": {
            "type": "integer",
            "minimum": 1
          }
        }
      ],
      "put": {
        "operationId": "setPassword",
        "summary": "Set a licence's password",
        "description": "Uses up the links mailed for the licence and ends every session of its address.",
        "tags": [
          "licences"
        ],
        "requestBody": {
          "required": true,
          "content": {
            "application/json": {
              "schema": {
                "$ref": "#/components/schemas/Password"
              }
            }
          }
        },
        "responses": {
          "204": {
            "description": "Set."
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          }
        }
      }
    },
    "/api/v1/licences/{id}/machines/{machine}": {
      "parameters": [
        {
          "name": "id",
          "in": "path",
          "required": true,
          "description": "The licence's number.",
          "schema": {
            "type": "integer",
            "minimum": 1
          }
        },
        {
          "name": "machine",
          "in": "path",
          "required": true,
          "description": "The machine number, in any case.",
          "schema": {
            "type": "string",
            "maxLength": 128
          }
        }
      ],
      "delete": {
        "operationId": "freeMachine",
        "summary": "Free a machine of a licence",
        "tags": [
          "licences"
        ],
        "responses": {
          "204": {
            "description": "Freed."
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          }
        }
      }
    },
    "/api/v1/events": {
      "get": {
        "operationId": "listEvents",
        "summary": "The audit trail, a page at a time",
        "tags": [
          "events"
        ],
        "parameters": [
          {
            "name": "since",
            "in": "query",
            "description": "Only events from 00:00 UTC of this day on.",
            "schema": {
              "type": "string",
              "format": "date"
            }
          },
          {
            "name": "limit",
            "in": "query",
            "description": "How many items a page holds, 50 unless given.",
            "schema": {
              "type": "integer",
              "minimum": 1,
              "maximum": 1000
            }
          },
          {
            "name": "cursor",
            "in": "query",
            "description": "The next field of the page before.",
            "schema": {
              "type": "string"
            }
          }
        ],
        "responses": {
          "200": {
            "description": "A page of events.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/EventList"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          }
        }
      }
    },
    "/api/v1/sessions": {
      "delete": {
        "operationId": "endSessions",
        "summary": "Sign an address out everywhere",
        "description": "Ends every session of the address on the account pages, as a new password, a revocation or a deletion does.",
        "tags": [
          "sessions"
        ],
        "parameters": [
          {
            "name": "email",
            "in": "query",
            "required": true,
            "description": "The address, in any case.",
            "schema": {
              "type": "string",
              "minLength": 1,
              "maxLength": 254
            }
          }
        ],
        "responses": {
          "200": {
            "description": "Ended.",
            "content": {
              "application/json": {
                "schema": {
                  "$ref": "#/components/schemas/SessionsEnded"
                }
              }
            }
          },
          "400": {
            "$ref": "#/components/responses/Invalid"
          },
          "401": {
            "$ref": "#/components/responses/Unauthorized"
          },
          "503": {
            "$ref": "#/components/responses/Unavailable"
          },
          "403": {
            "$ref": "#/components/responses/Forbidden"
          }
        }
      }
    },
    "/api/v1/openapi.json": {
      "get": {
        "operationId": "getDocument",
        "summary": "This document",
        "tags": [
          "document"
        ],
        "security": [],
        "responses": {
          "200": {
            "description": "The OpenAPI document.",
            "content": {
              "application/json": {
                "schema": {
                  "type": "object"
                }
              }
            }
          },
          "404": {
            "$ref": "#/components/responses/NotFound"
          }
        }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "bearer": {
        "type": "http",
        "scheme": "bearer",
        "description": "A token from `rsahex-unlockd token add`; a read-only one may only GET."
      }
    },
    "responses": {
      "Invalid": {
        "description": "The request is malformed: codes invalid, invalid-json.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      },
      "Unauthorized": {
        "description": "No token, or one unknown or revoked: code unauthorized.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      },
      "Forbidden": {
        "description": "A read-only token that tried to write: code forbidden.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      },
      "NotFound": {
        "description": "No such licence, product, machine or route: codes not-found, no-product, no-machine.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      },
      "Conflict": {
        "description": "The licence's state forbids it: codes exists, below-recorded, already-revoked, not-revoked, key-reused, key-in-progress.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      },
      "Unavailable": {
        "description": "The database cannot answer now: code unavailable.",
        "content": {
          "application/json": {
            "schema": {
              "$ref": "#/components/schemas/Error"
            }
          }
        }
      }
    },
    "schemas": {
      "Error": {
        "type": "object",
        "required": [
          "error"
        ],
        "properties": {
          "error": {
            "type": "object",
            "required": [
              "code",
              "message"
            ],
            "properties": {
              "code": {
                "type": "string",
                "description": "Stable: programs may test it."
              },
              "message": {
                "type": "string",
                "description": "For people: may change."
              }
            }
          }
        }
      },
      "SessionsEnded": {
        "type": "object",
        "required": [
          "ended"
        ],
        "properties": {
          "ended": {
            "type": "integer",
            "minimum": 0,
            "description": "How many sessions ended."
          }
        }
      },
      "Product": {
        "type": "object",
        "required": [
          "id"
        ],
        "properties": {
          "id": {
            "type": "string"
          }
        }
      },
      "ProductList": {
        "type": "object",
        "required": [
          "items"
        ],
        "properties": {
          "items": {
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Product"
            }
          }
        }
      },
      "Licence": {
        "type": "object",
        "required": [
          "id",
          "product",
          "email",
          "user",
          "machines",
          "used",
          "expires",
          "state",
          "password"
        ],
        "properties": {
          "id": {
            "type": "integer"
          },
          "product": {
            "type": "string"
          },
          "email": {
            "type": "string"
          },
          "user": {
            "type": "string",
            "description": "Empty when key files name the address."
          },
          "machines": {
            "type": "integer",
            "description": "How many machines it may unlock."
          },
          "used": {
            "type": "integer",
            "description": "How many it records."
          },
          "expires": {
            "type": [
              "string",
              "null"
            ],
            "format": "date",
            "description": "It expires at 00:00 UTC of this day; null for never."
          },
          "state": {
            "type": "string",
            "enum": [
              "active",
              "revoked",
              "expired"
            ]
          },
          "password": {
            "type": "boolean",
            "description": "False while it waits for a password and unlocks nothing."
          }
        }
      },
      "Machine": {
        "type": "object",
        "required": [
          "machine",
          "os",
          "first_seen",
          "last_seen"
        ],
        "properties": {
          "machine": {
            "type": "string"
          },
          "os": {
            "type": "string"
          },
          "first_seen": {
            "type": "string",
            "format": "date-time"
          },
          "last_seen": {
            "type": "string",
            "format": "date-time"
          }
        }
      },
      "LicenceDetail": {
        "allOf": [
          {
            "$ref": "#/components/schemas/Licence"
          },
          {
            "type": "object",
            "required": [
              "recorded"
            ],
            "properties": {
              "recorded": {
                "type": "array",
                "items": {
                  "$ref": "#/components/schemas/Machine"
                }
              }
            }
          }
        ]
      },
      "LicenceList": {
        "type": "object",
        "required": [
          "items",
          "next"
        ],
        "properties": {
          "items": {
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Licence"
            }
          },
          "next": {
            "type": [
              "string",
              "null"
            ],
            "description": "The cursor of the next page; null on the last."
          }
        }
      },
      "NewLicence": {
        "type": "object",
        "required": [
          "product",
          "email",
          "machines"
        ],
        "additionalProperties": false,
        "properties": {
          "product": {
            "type": "string",
            "maxLength": 256
          },
          "email": {
            "type": "string",
            "maxLength": 254,
            "description": "One mailbox as RFC 5321 writes it: an ASCII dot-atom local part of at most 64 bytes, one @, and a domain of letter, digit and hyphen labels. Quoted local parts, address literals and non-ASCII are refused (400 invalid)."
          },
          "user": {
            "type": "string",
            "maxLength": 1024
          },
          "machines": {
            "type": "integer",
            "minimum": 1,
            "maximum": 1000000
          },
          "expires": {
            "type": [
              "string",
              "null"
            ],
            "format": "date"
          },
          "password": {
            "type": "string",
            "minLength": 8,
            "maxLength": 1024,
            "description": "At least 8 characters (code points), at most 1024 bytes of UTF-8. Without one, the licence waits for one."
          }
        }
      },
      "LicenceChange": {
        "type": "object",
        "additionalProperties": false,
        "properties": {
          "machines": {
            "type": "integer",
            "minimum": 1,
            "maximum": 1000000,
            "description": "Not fewer than it records."
          },
          "expires": {
            "type": [
              "string",
              "null"
            ],
            "format": "date"
          },
          "user": {
            "type": "string",
            "maxLength": 1024
          }
        }
      },
      "Password": {
        "type": "object",
        "required": [
          "password"
        ],
        "additionalProperties": false,
        "properties": {
          "password": {
            "type": "string",
            "minLength": 8,
            "maxLength": 1024,
            "description": "At least 8 characters (code points), at most 1024 bytes of UTF-8."
          }
        }
      },
      "Event": {
        "type": "object",
        "required": [
          "id",
          "at",
          "actor",
          "action",
          "licence",
          "product",
          "email",
          "before",
          "after"
        ],
        "properties": {
          "id": {
            "type": "integer"
          },
          "at": {
            "type": "string",
            "format": "date-time"
          },
          "actor": {
            "type": "string",
            "description": "command:USER, token:NAME or client:ADDRESS."
          },
          "action": {
            "type": "string"
          },
          "licence": {
            "type": [
              "integer",
              "null"
            ]
          },
          "product": {
            "type": "string"
          },
          "email": {
            "type": "string"
          },
          "before": {
            "type": [
              "object",
              "null"
            ]
          },
          "after": {
            "type": [
              "object",
              "null"
            ]
          }
        }
      },
      "EventList": {
        "type": "object",
        "required": [
          "items",
          "next"
        ],
        "properties": {
          "items": {
            "type": "array",
            "items": {
              "$ref": "#/components/schemas/Event"
            }
          },
          "next": {
            "type": [
              "string",
              "null"
            ]
          }
        }
      }
    }
  }
})openapi";
    // Returned by reference, so a request need not copy the whole text; the string lives until the
    // program ends. Nothing parses it here, so a missing comma or bracket compiles and shows only
    // when a client reads the document. The bodies for a new licence, a change and a password
    // forbid additional properties, so a field newly accepted in one of them must be listed in its
    // schema, or clients that validate against the document will refuse to send it. A value that
    // may be null is written as a list of types, the 3.1 way, as with expires.
    return document;
}
} // namespace rsahex
