#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language cs{
    "cs",
    R"guide(=== prompt ===
Jak tě zprovozním?
=== reply ===
Tohle je ukázkový režim: místo skutečného Agenta ti odpovídá text připravený předem.

Mezitím se klidně rozhlédni. V **Dokumentech** najdeš `README.md` ukázkového projektu a složku `docs/` s krátkými vysvětleními, jak vemor funguje. V **Projektu** jsou jeho **Testy**, **Vysvětlení** a **Úkoly**. Všechno je to jen ukázka, ale dobře na ní uvidíš, co vemor dělá se skutečným projektem.

Čtyři kroky ke skutečnému provozu:

1. **Nainstaluj vemor** na počítač, na kterém máš projekt. Aplikaci pro počítač si stáhneš z webových stránek vemor.
2. **Nainstaluj Claude Code** a přihlas se příkazem `claude auth login`. Agent běží na počítači, a proto se přihlašuje tam, ne v telefonu.
3. **Ověř přihlášení**: `claude auth status` musí odpovědět `"loggedIn": true`.
4. **Spusť Server** v aplikaci pro počítač a spáruj telefon: naskenuj jím QR kód, který aplikace ukáže. Kód platí deset minut a dá se použít jen jednou.

Dáváš přednost terminálu? Spusť ve složce projektu `vemor-server start`; při prvním spuštění vypíše kód a `vemor-server pair` ti vytvoří nový, kdykoli ho budeš potřebovat.

Jakmile bude připojený Server, nahradí tohoto průvodce tvůj vlastní projekt: jeho Konverzace, Dokumenty a Úkoly, a Agent bude pracovat přímo na tvém počítači.
=== summary ===
Vítej v vemor
=== turn ===
Ukázkový režim
=== no-server ===
Tohle je ukázkový režim: aplikace zatím není připojená k žádnému Serveru, a tak ti odpovídá text připravený předem.

Chceš-li s Agentem pracovat na vlastním projektu:

1. **Nainstaluj vemor** na počítač, na kterém máš projekt. Aplikaci pro počítač si stáhneš z webových stránek vemor.
2. **Nainstaluj Claude Code** a přihlas se příkazem `claude auth login`.
3. **Ověř přihlášení**: `claude auth status` musí odpovědět `"loggedIn": true`.
4. **Spusť Server** v aplikaci pro počítač a spáruj telefon: naskenuj jím QR kód, který aplikace ukáže.

**Jak funguje spojení.** Když jsou telefon a počítač ve stejné síti, mluví aplikace se Serverem napřímo. Odjinud vede spojení přes přenosovou Službu, která data jen předává dál: vidí šifrované bajty, nikdy tvůj kód ani tvoje Konverzace. Přenos dat přes Službu má denní limit, a proto se obrázky stahují, až když je otevřeš.
=== not-logged-in ===
Tohle je ukázkový režim: Server sice běží, ale Claude Code na počítači není přihlášený, a tak ti odpovídá text připravený předem.

Tři kroky na počítači se Serverem:

1. **Přihlas se** příkazem `claude auth login`. Pokud Claude Code ještě nemáš nainstalovaný, nainstaluj ho nejdřív.
2. **Ověř to** příkazem `claude auth status`; musí odpovědět `"loggedIn": true`. Stačí i API klíč v proměnné `ANTHROPIC_API_KEY`, pokud Server běží ve stejném prostředí.
3. **Spusť Server znovu**: stav přihlášení čte při startu.

Podrobnosti najdeš v Dokumentech v souboru `docs/login.md`.
)guide",
    R"guide(# Jak to celé funguje

Ve vemor spolupracují tři části a každá z nich má jediný úkol.

## Agent

Agent je Claude Code. Běží na tvém počítači přímo v projektu a má přístup k jeho souborům a nástrojům. Mezi jednotlivými běhy si nic nepamatuje: všechno, co o Konverzaci potřebuje vědět, dostane od Serveru s každým zadáním.

## Server

Server drží Konverzace. Spouští Agenta, předává mu tvá zadání a všechno, co Agent udělá (text, spuštěné nástroje, otázky čekající na tvé schválení), převádí na události. Každou událost nejdřív uloží a teprve potom ji pošle dál, takže telefon, kterému vypadlo spojení, dožene všechno, co zmeškal.

## Telefon

Telefon zobrazuje a ovládá. Ukazuje Konverzace, posílá zadání a schválení a uchovává si kopii Dokumentů, abys je mohl číst i bez připojení. Sám nikdy nezapisuje žádný soubor: každá změna jde přes Server.

## Proč je to postavené takhle

Práce se odehrává tam, kde je kód, a záznam o ní se vede na jednom místě. Telefon můžeš vypnout, může ztratit signál nebo ho můžeš vyměnit za jiný, a nic se neztratí.
)guide",
    R"guide(# Přihlášení Agenta

Agent je Claude Code a běží na počítači se Serverem. Tam se také přihlašuje.

## Přihlášení

1. Otevři na počítači terminál a spusť `claude auth login`. Řiď se pokyny; přihlášení pokračuje v prohlížeči.
2. Výsledek ověř příkazem `claude auth status`. Musí odpovědět `"loggedIn": true`.
3. Spusť Server znovu. Stav přihlášení čte při startu, takže přihlášení provedené za jeho běhu uvidí až při dalším spuštění.

## API klíč místo předplatného

Místo přihlášení můžeš Claude Code předat API klíč v proměnné prostředí `ANTHROPIC_API_KEY`. Server pak musí běžet ve stejném prostředí, aby proměnnou viděl i Agent, kterého spouští.

## Proč Server neřeší účet sám

Účet je věcí mezi tebou a společností Anthropic. Server jen spouští Claude Code: tvé heslo nikdy nevidí a žádný vlastní klíč si neuchovává. Přihlášení je tak jen jedno, na jednom místě a pod tvou kontrolou.
)guide",
    R"guide(# Záložky aplikace

## Konverzace

Tady mluvíš s Agentem. Napiš zadání, přilož obrázky nebo soubory a sleduj odpověď, jak postupně přichází. Tlačítko `+` zapíná režim plánování: Agent nejdřív navrhne plán a než cokoli změní, počká na tebe.

## Dokumenty

Zrcadlo dokumentů projektu. Markdown se zobrazuje naformátovaný a soubory `.md` můžeš upravovat přímo v telefonu; změnu zapíše Server.

## Projekt

Přehled projektu ve třech částech: **Testy** s výsledky posledních běhů, **Git** se změnami, větvemi a historií a **Vysvětlení**, jak do sebe jednotlivé věci zapadají.

## Náhled

Otevře webovou aplikaci, kterou vyvíjíš, tak, jak běží na počítači, aniž bys ji musel kamkoli zveřejňovat.

## Nastavení

Párování, Agent a jeho přihlášení, jazyk a všechno ostatní, co si v aplikaci můžeš upravit.
)guide",
    R"guide(# Cesta jednoho zadání

vemor má tři části.

```mermaid
flowchart LR
    Phone[Telefon] <--> Relay[Přenosová Služba]
    Relay <--> Server[Server na počítači]
    Phone <-. stejná síť .-> Server
    Server --> Agent[Agent v projektu]
```

- **Telefon** zobrazuje Konverzace a Dokumenty a posílá tvá zadání.
- **Server** běží na počítači s projektem. Spouští Agenta, zaznamenává všechno, co Agent dělá, a posílá to do telefonu.
- **Přenosová Služba** propojí telefon se Serverem, když nejsou ve stejné síti. Data jen předává dál, a to zašifrovaná.

## Pět kroků od zadání k zapsanému souboru

1. V aplikaci napíšeš zadání a odešleš ho.
2. Server ho uloží do Konverzace a předá Agentovi.
3. Agent pracuje v projektu: čte soubory, spouští nástroje a tam, kde to potřebuje, tě žádá o schválení.
4. Každý krok dorazí do telefonu jako událost a můžeš ho sledovat přímo při práci.
5. Agent zapíše soubor, Server si změny všimne a nová verze se objeví v Dokumentech.
)guide",
    R"guide(# Proč Agent běží na počítači

Práce s repozitářem potřebuje repozitář: jeho soubory, historii, testy a nástroje, kterými se sestavuje. Proto Agent běží na tvém počítači, přímo v projektu, a ne v telefonu.

Z toho plyne, že se tam také přihlašuje. Do telefonu nikdy nezadáváš heslo ani API klíč; telefon jen posílá zadání a ukazuje, co se děje.

A protože Agent nežije v aplikaci, pracuje dál, i když aplikaci zavřeš nebo ztratíš signál. Až se vrátíš, uvidíš všechno, co se mezitím stalo.
)guide",
    R"guide(# Co stojí data

Přímé spojení v rámci jedné sítě nestojí nic: telefon a Server spolu mluví bez oklik.

Mimo ni jdou data přes přenosovou Službu, která má denní limit. vemor s tím počítá: zrcadlo Dokumentů posílá stromy složek a texty předem, protože jsou malé a potřebuješ je hned, kdežto obrázky putují, až když je otevřeš. Po opětovném připojení se posílá jen to, co se změnilo, a ne všechno znovu.
)guide",
    R"guide(=== how-it-all-works ===
Jak to celé funguje
=== agent-on-computer ===
Proč Agent běží na počítači
=== data ===
Co stojí data
=== login ===
Přihlášení Agenta
=== tabs ===
Záložky aplikace
=== path ===
Cesta jednoho zadání
)guide",
};

}  // namespace vemor::guide::texts
