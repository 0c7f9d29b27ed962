#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language sk{
    "sk",
    R"guide(=== prompt ===
Ako ťa sprevádzkujem?
=== reply ===
Toto je ukážkový režim: namiesto skutočného Agenta ti odpovedá text pripravený vopred.

Zatiaľ sa pokojne poobzeraj. V **Dokumentoch** nájdeš `README.md` ukážkového projektu a priečinok `docs/` s krátkymi vysvetleniami, ako vemor funguje. V **Projekte** sú jeho **Testy**, **Vysvetlenia** a **Úlohy**. Všetko je to len ukážka, ale dobre na nej uvidíš, čo vemor robí so skutočným projektom.

Štyri kroky k skutočnej prevádzke:

1. **Nainštaluj vemor** na počítač, na ktorom máš projekt. Aplikáciu pre počítač si stiahneš z webovej stránky vemor.
2. **Nainštaluj Claude Code** a prihlás sa príkazom `claude auth login`. Agent beží na počítači, a preto sa prihlasuje tam, nie v telefóne.
3. **Over prihlásenie**: `claude auth status` musí odpovedať `"loggedIn": true`.
4. **Spusti Server** v aplikácii pre počítač a spáruj telefón: naskenuj ním QR kód, ktorý aplikácia ukáže. Kód platí desať minút a dá sa použiť len raz.

Uprednostňuješ terminál? Spusti v priečinku projektu `vemor-server start`; pri prvom spustení vypíše kód a `vemor-server pair` ti vytvorí nový, kedykoľvek ho budeš potrebovať.

Len čo bude pripojený Server, nahradí tohto sprievodcu tvoj vlastný projekt: jeho Konverzácie, Dokumenty a Úlohy, a Agent bude pracovať priamo na tvojom počítači.
=== summary ===
Vitaj v vemor
=== turn ===
Ukážkový režim
=== no-server ===
Toto je ukážkový režim: aplikácia zatiaľ nie je pripojená k žiadnemu Serveru, a tak ti odpovedá text pripravený vopred.

Ak chceš s Agentom pracovať na vlastnom projekte:

1. **Nainštaluj vemor** na počítač, na ktorom máš projekt. Aplikáciu pre počítač si stiahneš z webovej stránky vemor.
2. **Nainštaluj Claude Code** a prihlás sa príkazom `claude auth login`.
3. **Over prihlásenie**: `claude auth status` musí odpovedať `"loggedIn": true`.
4. **Spusti Server** v aplikácii pre počítač a spáruj telefón: naskenuj ním QR kód, ktorý aplikácia ukáže.

**Ako funguje spojenie.** Keď sú telefón a počítač v tej istej sieti, aplikácia sa so Serverom rozpráva priamo. Odinakiaľ vedie spojenie cez prenosovú Službu, ktorá dáta len posúva ďalej: vidí šifrované bajty, nikdy nie tvoj kód ani tvoje Konverzácie. Prenos dát cez Službu má denný limit, a preto sa obrázky sťahujú, až keď ich otvoríš.
=== not-logged-in ===
Toto je ukážkový režim: Server síce beží, ale Claude Code na počítači nie je prihlásený, a tak ti odpovedá text pripravený vopred.

Tri kroky na počítači so Serverom:

1. **Prihlás sa** príkazom `claude auth login`. Ak Claude Code ešte nemáš nainštalovaný, najprv ho nainštaluj.
2. **Over to** príkazom `claude auth status`; musí odpovedať `"loggedIn": true`. Postačí aj API kľúč v premennej `ANTHROPIC_API_KEY`, ak Server beží v tom istom prostredí.
3. **Spusti Server znova**: stav prihlásenia číta pri štarte.

Podrobnosti nájdeš v Dokumentoch v súbore `docs/login.md`.
)guide",
    R"guide(# Ako to celé funguje

Vo vemor spolupracujú tri časti a každá z nich má jedinú úlohu.

## Agent

Agent je Claude Code. Beží na tvojom počítači priamo v projekte a má prístup k jeho súborom a nástrojom. Medzi jednotlivými behmi si nič nepamätá: všetko, čo o Konverzácii potrebuje vedieť, dostane od Servera s každým zadaním.

## Server

Server drží Konverzácie. Spúšťa Agenta, odovzdáva mu tvoje zadania a všetko, čo Agent urobí (text, spustené nástroje, otázky čakajúce na tvoje schválenie), premieňa na udalosti. Každú udalosť najprv uloží a až potom ju pošle ďalej, takže telefón, ktorému vypadlo spojenie, dobehne všetko, čo zmeškal.

## Telefón

Telefón zobrazuje a ovláda. Ukazuje Konverzácie, posiela zadania a schválenia a uchováva si kópiu Dokumentov, aby si ich mohol čítať aj bez pripojenia. Sám nikdy nezapisuje žiadny súbor: každá zmena ide cez Server.

## Prečo je to postavené takto

Práca sa odohráva tam, kde je kód, a záznam o nej sa vedie na jednom mieste. Telefón môžeš vypnúť, môže stratiť signál alebo ho môžeš vymeniť za iný, a nič sa nestratí.
)guide",
    R"guide(# Prihlásenie Agenta

Agent je Claude Code a beží na počítači so Serverom. Tam sa aj prihlasuje.

## Prihlásenie

1. Otvor na počítači terminál a spusti `claude auth login`. Riaď sa pokynmi; prihlásenie pokračuje v prehliadači.
2. Výsledok over príkazom `claude auth status`. Musí odpovedať `"loggedIn": true`.
3. Spusti Server znova. Stav prihlásenia číta pri štarte, takže prihlásenie vykonané počas jeho behu uvidí až pri ďalšom spustení.

## API kľúč namiesto predplatného

Namiesto prihlásenia môžeš Claude Code odovzdať API kľúč v premennej prostredia `ANTHROPIC_API_KEY`. Server potom musí bežať v tom istom prostredí, aby premennú videl aj Agent, ktorého spúšťa.

## Prečo Server nerieši účet sám

Účet je vecou medzi tebou a spoločnosťou Anthropic. Server len spúšťa Claude Code: tvoje heslo nikdy nevidí a žiadny vlastný kľúč si neuchováva. Prihlásenie je tak len jedno, na jednom mieste a pod tvojou kontrolou.
)guide",
    R"guide(# Záložky aplikácie

## Konverzácia

Tu sa rozprávaš s Agentom. Napíš zadanie, prilož obrázky alebo súbory a sleduj odpoveď, ako postupne prichádza. Tlačidlo `+` zapína režim plánovania: Agent najprv navrhne plán a skôr než čokoľvek zmení, počká na teba.

## Dokumenty

Zrkadlo dokumentov projektu. Markdown sa zobrazuje naformátovaný a súbory `.md` môžeš upravovať priamo v telefóne; zmenu zapíše Server.

## Projekt

Prehľad projektu v troch častiach: **Testy** s výsledkami posledných behov, **Git** so zmenami, vetvami a históriou a **Vysvetlenia**, ako do seba jednotlivé veci zapadajú.

## Náhľad

Otvorí webovú aplikáciu, ktorú vyvíjaš, tak, ako beží na počítači, bez toho, aby si ju musel niekam zverejňovať.

## Nastavenia

Párovanie, Agent a jeho prihlásenie, jazyk a všetko ostatné, čo si v aplikácii môžeš upraviť.
)guide",
    R"guide(# Cesta jedného zadania

vemor má tri časti.

```mermaid
flowchart LR
    Phone[Telefón] <--> Relay[Prenosová Služba]
    Relay <--> Server[Server na počítači]
    Phone <-. tá istá sieť .-> Server
    Server --> Agent[Agent v projekte]
```

- **Telefón** zobrazuje Konverzácie a Dokumenty a posiela tvoje zadania.
- **Server** beží na počítači s projektom. Spúšťa Agenta, zaznamenáva všetko, čo Agent robí, a posiela to do telefónu.
- **Prenosová Služba** prepojí telefón so Serverom, keď nie sú v tej istej sieti. Dáta len posúva ďalej, a to zašifrované.

## Päť krokov od zadania k zapísanému súboru

1. V aplikácii napíšeš zadanie a odošleš ho.
2. Server ho uloží do Konverzácie a odovzdá Agentovi.
3. Agent pracuje v projekte: číta súbory, spúšťa nástroje a tam, kde to potrebuje, ťa žiada o schválenie.
4. Každý krok príde do telefónu ako udalosť a môžeš ho sledovať priamo počas práce.
5. Agent zapíše súbor, Server si zmenu všimne a nová verzia sa objaví v Dokumentoch.
)guide",
    R"guide(# Prečo Agent beží na počítači

Práca s repozitárom potrebuje repozitár: jeho súbory, históriu, testy a nástroje, ktorými sa zostavuje. Preto Agent beží na tvojom počítači, priamo v projekte, a nie v telefóne.

Z toho vyplýva, že sa tam aj prihlasuje. Do telefónu nikdy nezadávaš heslo ani API kľúč; telefón len posiela zadania a ukazuje, čo sa deje.

A keďže Agent nežije v aplikácii, pracuje ďalej, aj keď aplikáciu zavrieš alebo stratíš signál. Keď sa vrátiš, uvidíš všetko, čo sa medzitým stalo.
)guide",
    R"guide(# Čo stoja dáta

Priame spojenie v rámci jednej siete nestojí nič: telefón a Server sa spolu rozprávajú bez obchádzok.

Mimo nej idú dáta cez prenosovú Službu, ktorá má denný limit. vemor s tým počíta: zrkadlo Dokumentov posiela stromy priečinkov a texty vopred, pretože sú malé a potrebuješ ich hneď, kým obrázky putujú, až keď ich otvoríš. Po opätovnom pripojení sa posiela len to, čo sa zmenilo, a nie všetko znova.
)guide",
    R"guide(=== how-it-all-works ===
Ako to celé funguje
=== agent-on-computer ===
Prečo Agent beží na počítači
=== data ===
Čo stoja dáta
=== login ===
Prihlásenie Agenta
=== tabs ===
Záložky aplikácie
=== path ===
Cesta jedného zadania
)guide",
};

}  // namespace vemor::guide::texts
