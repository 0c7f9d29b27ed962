#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language en{
    "en",
    R"guide(=== prompt ===
How do I get you running?
=== reply ===
This is demo mode: instead of a real Agent, you are reading an answer prepared in advance.

Meanwhile, feel free to look around. Under **Documents** you will find the demo project's `README.md` and the `docs/` folder with short explanations of how vemor works. Under **Project** there are its **Tests**, **Explanations** and **Tasks**. It is all sample content, but it shows what vemor does with a real project.

Four steps to get going for real:

1. **Install vemor** on the computer that holds your project. The desktop app can be downloaded from the vemor website.
2. **Install Claude Code** and sign in with `claude auth login`. The Agent runs on the computer, so that is where it signs in, not on the phone.
3. **Check the sign-in**: `claude auth status` must answer `"loggedIn": true`.
4. **Start the Server** from the desktop app and pair: scan the QR code it shows with this phone. The code is valid for ten minutes and works only once.

Prefer the terminal? Run `vemor-server start` in the project folder; the first start prints the code, and `vemor-server pair` makes a new one whenever you need it.

Once a Server is connected, your own project takes the place of this guide: its Conversations, Documents and Tasks, with the Agent working on your computer.
=== summary ===
Welcome to vemor
=== turn ===
Demo mode
=== no-server ===
This is demo mode: the app is not connected to any Server yet, so this answer was prepared in advance.

To work with the Agent on your own project:

1. **Install vemor** on the computer that holds your project. The desktop app can be downloaded from the vemor website.
2. **Install Claude Code** and sign in with `claude auth login`.
3. **Check the sign-in**: `claude auth status` must answer `"loggedIn": true`.
4. **Start the Server** from the desktop app and pair: scan the QR code it shows with this phone.

**How the connection works.** When the phone and the computer are on the same network, the app talks to the Server directly. Anywhere else, the connection goes through the Relay Service, which only passes the data on: it sees encrypted bytes, never your code or your Conversations. Traffic over the Relay has a daily limit, so pictures are downloaded only when you open them.
=== not-logged-in ===
This is demo mode: the Server is running, but Claude Code on the computer is not signed in, so this answer was prepared in advance.

Three steps on the computer with the Server:

1. **Sign in** with `claude auth login`. If Claude Code is not installed yet, install it first.
2. **Check** with `claude auth status`; it must answer `"loggedIn": true`. An API key in the `ANTHROPIC_API_KEY` variable works too, as long as the Server runs in the same environment.
3. **Restart the Server**: it reads the sign-in state when it starts.

The details are in `docs/login.md` under Documents.
)guide",
    R"guide(# How it all works

Three parties work together in vemor, and each of them has one job.

## The Agent

The Agent is Claude Code. It runs on your computer, inside the project, with access to its files and tools. It keeps no memory between runs: whatever it needs to know about a Conversation, it gets from the Server with every Prompt.

## The Server

The Server holds the Conversations. It starts the Agent, hands it your Prompts and turns everything the Agent does (text, tool runs, questions waiting for your approval) into events. It stores every event before it sends it on, so a phone whose connection dropped can catch up on everything it missed.

## The phone

The phone displays and controls. It shows the Conversations, sends Prompts and approvals, and keeps a copy of the Documents so that you can read them offline. It never writes a file on its own: every change goes through the Server.

## Why it is built this way

The work happens where the code is, and its record is kept in one place. The phone can be switched off, lose its signal or be replaced, and nothing is lost.
)guide",
    R"guide(# Logging the Agent in

The Agent is Claude Code, and it runs on the computer with the Server. That is where it signs in.

## Signing in

1. Open a terminal on the computer and run `claude auth login`. Follow the instructions; the sign-in continues in the browser.
2. Check the result with `claude auth status`. It must answer `"loggedIn": true`.
3. Restart the Server. It reads the sign-in state when it starts, so a sign-in made while it runs is not seen until the next start.

## An API key instead of a subscription

Instead of signing in, you can give Claude Code an API key in the `ANTHROPIC_API_KEY` environment variable. The Server must then run in the same environment, so that the Agent it starts sees the variable too.

## Why the Server does not handle the account

The account is between you and Anthropic. The Server only starts Claude Code: it never sees your password and keeps no key of its own. That way there is one sign-in, in one place, under your control.
)guide",
    R"guide(# The app's tabs

## Conversation

This is where you talk to the Agent. Write a Prompt, attach pictures or files and follow the answer as it arrives. The `+` button turns on planning mode: the Agent first proposes a plan and waits before it changes anything.

## Documents

A mirror of the project's documents. Markdown is shown formatted, and `.md` files can be edited right on the phone; the change is written through the Server.

## Project

An overview of the project in three parts: **Tests** with the results of the latest runs, **Git** with the changes, branches and history, and **Explanations** of how things fit together.

## Preview

Opens the web app you are building, as it runs on the computer, without publishing it anywhere.

## Settings

Pairing, the Agent and its sign-in, the language and everything else the app lets you adjust.
)guide",
    R"guide(# The path of one piece of work

vemor has three parts.

```mermaid
flowchart LR
    Phone[Phone] <--> Relay[Relay Service]
    Relay <--> Server[Server on the computer]
    Phone <-. same network .-> Server
    Server --> Agent[Agent in the project]
```

- **The phone** shows the Conversations and Documents and sends your Prompts.
- **The Server** runs on the computer with the project. It starts the Agent, records everything it does and sends it to the phone.
- **The Relay Service** connects the phone and the Server when they are not on the same network. It only passes encrypted data on.

## Five steps from the Prompt to the written file

1. You write a Prompt in the app and send it.
2. The Server stores it in the Conversation and hands it to the Agent.
3. The Agent works in the project: it reads files, runs tools and asks for your approval where it needs it.
4. Every step arrives on the phone as an event, and you can watch it as it happens.
5. The Agent writes the file, the Server notes the change, and the new version appears under Documents.
)guide",
    R"guide(# Why the Agent runs on the computer

Working with a repository needs the repository: its files, its history, its tests and the tools that build it. That is why the Agent runs on your computer, right in the project, and not on the phone.

It follows that the Agent also signs in there. You never enter a password or an API key on the phone; the phone only sends Prompts and shows what happens.

And because the Agent does not live in the app, it keeps working when you close the app or lose the signal. When you come back, you see everything that happened in the meantime.
)guide",
    R"guide(# What data costs

A direct connection within one network costs nothing: the phone and the Server talk to each other without a detour.

Away from it, the data goes through the Relay Service, which has a daily limit. vemor is built around that: the Documents mirror sends directory trees and texts in advance, because they are small and you need them at once, while pictures travel only when you open them. After a reconnect, only what has changed is sent, not everything again.
)guide",
    R"guide(=== how-it-all-works ===
How it all works
=== agent-on-computer ===
Why the Agent runs on the computer
=== data ===
What data costs
=== login ===
Logging the Agent in
=== tabs ===
The app's tabs
=== path ===
The path of one piece of work
)guide",
};

}  // namespace vemor::guide::texts
