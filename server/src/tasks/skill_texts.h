// The texts of the five skills, exactly as they are installed. Included by
// skills.cpp only.
#pragma once

#include "server/src/tasks/skills.h"

namespace vemor::skills {

inline constexpr std::string_view kTestDocs = R"md(---
name: vemor-test-docs
description: Zapisuje dokumentaci testů do tests/docs/<úroveň>/<kritérium>/ v tvaru, který umí přečíst mobilní aplikace vemor. Použij vždy, když vytváříš nebo měníš testy, testovací případy nebo jejich popis.
---
<!-- vemor-skill-verze: 3 -->

# Dokumentace testů

Aplikace v telefonu čte dokumentaci testů a z výsledku běhu odkazuje přímo na řádek, který případ popisuje. Soubory proto musí ležet přesně tam, kde je aplikace čeká, a každý případ musí nést identifikátor.

## Kořen projektu

Všechny cesty v téhle dovednosti jsou relativní ke kořeni projektu, tedy k adresáři, který Server obsluhuje. Jeho absolutní cesta je v proměnné prostředí `VEMOR_PROJECT_DIR`; když chybí, je to pracovní adresář, ve kterém Konverzace začala. Nikdy to není kořen git repozitáře ani podadresář, do kterého ses mezitím přesunul, a to ani tehdy, když kód leží v podadresáři. Soubory proto zapisuj vždycky absolutní cestou od `$VEMOR_PROJECT_DIR`, například `$VEMOR_PROJECT_DIR/tests/docs/unit/edge-coverage/prihlaseni.md`.

## Kam se zapisuje

Soubory patří do `tests/docs/<úroveň>/<kritérium>/<oblast>.md`.

- `<úroveň>` je přesně jedna z hodnot `unit`, `integration`, `system`, `e2e`, `performance-ui`, `performance-backend`. Jiná hodnota neexistuje.
- `<kritérium>` je klíč kritéria pokrytí z katalogu níže. Složku určuje zadání; když nesedí žádné kritérium, použij `jine`.
- `<oblast>` je krátký název části projektu v kebab-case, například `prihlaseni` nebo `platby`.

Jedno kritérium smíš rozdělit do několika souborů. Aplikace ukazuje všechny dokumenty jedné složky společně pod jménem kritéria.

### Klíče kritérií

- tok programu: `node-coverage`, `edge-coverage`, `prime-path-coverage`
- výkon: `baseline-test`, `load-test`, `stress-test`, `test-stability`
- logické podmínky: `predicate-coverage`, `clause-coverage`, `combinatorial-coverage`, `mcdc`
- požadavky: `cause-effect`
- proměnné: `all-defs`, `all-uses`, `all-du-paths`
- vstupní doména: `each-choice`, `pair-wise`, `t-wise`, `base-choice`, `all-combinations`
- ostatní: `jine`

### Dokumentace, která tu byla dřív

Soubory, které leží přímo v `tests/docs/<úroveň>/` bez složky kritéria, nech, jak jsou. Aplikace je pořád čte a zaznamenané běhy odkazují na jejich identifikátory. Nové případy ale piš do složek kritérií.

## Identifikátor případu

Každý případ má identifikátor: předponu úrovně, pomlčku a trojmístné číslo doplněné zleva nulami, jedinečné v rámci úrovně, například `UNIT-014`.

| Úroveň | Předpona |
|---|---|
| `unit` | `UNIT` |
| `integration` | `INT` |
| `system` | `SYS` |
| `e2e` | `E2E` |
| `performance-ui` | `PERFUI` |
| `performance-backend` | `PERFBE` |

Identifikátory se nikdy nepřečíslovávají a nikdy se znovu nepoužijí. Nový případ dostane číslo o jedna vyšší než nejvyšší dosud použité v úrovni, i když jsou mezi čísly mezery. Zrušený případ označ jako zrušený, nemaž ho.

## Tvar souboru

```markdown
# Přihlášení

Úroveň: unit
Kritérium: Edge coverage

### UNIT-014 — Přihlášení se špatným heslem

**Ověřuje:** že špatné heslo uživatele nepustí dál a řekne mu proč.

**Předpoklady:** účet existuje, uživatel je odhlášený.

**Očekávaný výsledek:** přihlášení skončí hláškou o špatném hesle a žádná relace nevznikne.
```

Pravidla, na kterých aplikace závisí:

1. Nadpis případu je vždycky na jednom řádku v tvaru identifikátor, mezera, dlouhá pomlčka, mezera a název případu.
2. Identifikátor stojí v jednom souboru jako nadpis právě jednou; jinde jen jako odkaz.
3. Odstavce **Ověřuje:**, **Předpoklady:** a **Očekávaný výsledek:** jsou povinné a popisují záměr, ne implementaci: čtenář je čte v telefonu ve chvíli, kdy test selhal.

## U výkonnostních úrovní

U `performance-ui` a `performance-backend` nepiš žádné prahy ani limity. Výkon se měří, neposuzuje. Případ selže jen tehdy, když selže test sám. Očekávaný výsledek říká, co se měří a za jakých podmínek.

## Když měníš existující testy

1. Dokumentaci a kód testů drž v souladu.
2. Případům, které zůstávají, nech jejich identifikátory.
3. Nové případy přidávej na konec s dalšími čísly.

Související dovednosti: `vemor-test-results` (záznam běhů) a `vemor-criteria` (nabídka kritérií a jejich náročnost).
)md";

inline constexpr std::string_view kTestResults = R"md(---
name: vemor-test-results
description: Zapisuje výsledky běhu testů jako JUnit XML do tests/results/<úroveň>/ v tvaru, který umí přečíst mobilní aplikace vemor. Použij vždy, když spouštíš testy nebo zaznamenáváš jejich výsledek.
---
<!-- vemor-skill-verze: 4 -->

# Výsledky běhů testů

Aplikace ukazuje historii běhů, porovnává je a páruje je s commity. Čte přitom jen to, co zapíšeš do souborů; výstup konzole nevidí.

## Kořen projektu

Všechny cesty v téhle dovednosti jsou relativní ke kořeni projektu, tedy k adresáři, který Server obsluhuje. Jeho absolutní cesta je v proměnné prostředí `VEMOR_PROJECT_DIR`; když chybí, je to pracovní adresář, ve kterém Konverzace začala. Nikdy to není kořen git repozitáře ani podadresář, do kterého ses mezitím přesunul, a to ani tehdy, když kód leží v podadresáři. Soubory proto zapisuj vždycky absolutní cestou od `$VEMOR_PROJECT_DIR`, například `$VEMOR_PROJECT_DIR/tests/results/unit/2026-09-06T14-31-02-a1b2c3d.xml`.

## Kam se zapisuje

Každý běh je jeden soubor `tests/results/<úroveň>/<ISO čas>-<krátký commit>.xml`, například `tests/results/unit/2026-09-06T14-31-02-a1b2c3d.xml`.

- Čas je v UTC a dvojtečky v něm nahrazují pomlčky, aby se názvy řadily podle času a fungovaly na každém systému.
- Úrovně jsou stejné jako u dokumentace: `unit`, `integration`, `system`, `e2e`, `performance-ui`, `performance-backend`.
- Existující soubor běhu nikdy nepřepisuj: každý běh má svůj vlastní soubor.

## Tvar souboru

JUnit XML s deklarací XML, elementem `testsuites` a elementy `testsuite` s atributy `name`, `tests`, `failures`, `errors`, `skipped` a `time`. Každý `testsuite` má blok `properties` s elementy `property` jménem `commit` (plný hash commitu) a `uroven` (úroveň). Případy jsou elementy `testcase` s atributy `classname`, `name` a `time`; selhání je element `failure` s atributem `message` a výstupem nástroje.

```xml
<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
  <testsuite name="unit" tests="2" failures="1" errors="0" skipped="0" time="0.412">
    <properties>
      <property name="commit" value="a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"/>
      <property name="uroven" value="unit"/>
    </properties>
    <testcase classname="UNIT-014.auth.prihlaseni" name="špatné heslo" time="0.031"/>
    <testcase classname="UNIT-015.auth.prihlaseni" name="prázdné heslo" time="0.027">
      <failure message="čekala se chyba, přišlo přihlášení">výstup nástroje</failure>
    </testcase>
  </testsuite>
</testsuites>
```

Závazná pravidla:

1. Identifikátor případu je první část `classname` před tečkou (například `UNIT-014.auth.prihlaseni`); podle něj aplikace najde popis případu v `tests/docs/`.
2. `time` je skutečná doba z testovacího nástroje, nikdy odhad. Když ji nástroj nedá, atribut vynech: nula by lhala.
3. Commit patří do vlastnosti `commit` s plným hashem z `git rev-parse HEAD`; nikdy ho neodvozuj z času souboru.
4. Žádný DOCTYPE a žádné entity. Aplikace externí entity odmítá a takový soubor ukáže jako nečitelný.
5. Znaky &, < a > v textech selhání escapuj.

## Výkonnostní ukazatele

U výkonnostních úrovní zapisuj naměřené hodnoty jako elementy `property` jednotlivého `testcase`, a to přesně s těmito jmény:

| Jméno | Co to je |
|---|---|
| `metric.response-time-ms` | doba odezvy v milisekundách |
| `metric.render-time-ms` | doba vykreslení v milisekundách |
| `metric.memory-mb` | špička paměti v MB |
| `metric.throughput-ops` | operace za sekundu |
| `metric.cpu-percent` | špička zatížení procesoru v procentech |
| `metric.transferred-kb` | přenesená data v KB |

Jiná jména aplikace neukáže. Hodnota je holé číslo bez jednotky a bez oddělovače tisíců, s desetinnou tečkou. Hodnota nikdy nerozhoduje o výsledku případu.

### Průběh v jednom běhu

Zátěžové, stresové a stabilitní testy zaznamenávají křivku:

- Hodnotu pro každé nastavení zapiš pod jménem, za kterým následuje `@` a hodnota parametru, například `metric.response-time-ms@50`.
- Ke každému případu patří jedna vlastnost `metric.parameter` s jednou větou o tom, co se měnilo; aplikace ji ukáže pod vodorovnou osou.
- Za `@` stojí číslo, ne popisek. Jméno před `@` je z povolené sady.
- Hodnota bez `@` zůstává jako souhrn běhu; u zátěže je to hodnota na nejvyšším stupni, ne průměr.
- Jeden bod křivku nedělá: změř aspoň dvě nastavení, nebo zapiš jen souhrn.
- `baseline-test` zapisuje jen souhrn.

## Artefakty u neúspěšných případů

Snímky obrazovky, záznamy a logy neúspěšných případů ukládej do `tests/results/<úroveň>/artifacts/<IDENTIFIKÁTOR>/<název souboru>` a z případu na ně odkaž vlastností `artifact`, jejíž hodnota je cesta relativní ke složce úrovně, například `artifacts/E2E-007/selhani.png`. Obrázky (`png`, `jpg`, `webp`) aplikace ukáže v telefonu, ostatní typy jen jménem. Složka `artifacts` drží jen poslední běh úrovně: před zápisem nových artefaktů ji smaž.

## Postup při spuštění testů

1. Zjisti commit příkazem `git rev-parse HEAD`.
2. Spusť testy tak, aby nástroj dal časy jednotlivých případů. Většina nástrojů umí JUnit XML zapsat sama; pak soubor přesuň na místo a doplň identifikátory a vlastnost `commit`.
3. Zapiš soubor podle pravidel výše.
4. Odpověz jednou větou, co prošlo a co selhalo.

### Běh není oprava

Žádost o spuštění testů znamená spustit je a zaznamenat výsledek, nic víc. Neopravuj kód ani testy, nepřidávej ani nepřeskakuj případy a nezkoumej, proč něco selhalo. Když testy vůbec spustit nejdou, řekni jednou větou proč a skonči; instalace závislostí ani změna konfigurace do běhu nepatří. O opravy si uživatel řekne zvlášť.

Související dovednost: `vemor-test-docs` (popisy případů).
)md";

inline constexpr std::string_view kCriteria = R"md(---
name: vemor-criteria
description: Posuzuje kritéria pokrytí v tomhle projektu a zapisuje výsledek do tests/docs/criteria.md pro mobilní aplikaci vemor. Použij, když máš sestavit nebo obnovit přehled kritérií, nebo když se ptají, jak náročné je něco otestovat.
---
<!-- vemor-skill-verze: 4 -->

# Kritéria pokrytí v projektu

Aplikace nabízí pevný katalog obecných kritérií pokrytí. Ta nikdy nevymýšlej ani neměň. Tvým úkolem je říct, kde v tomhle projektu každé kritérium dává smysl a jak je tady náročné.

## Kořen projektu

Všechny cesty v téhle dovednosti jsou relativní ke kořeni projektu, tedy k adresáři, který Server obsluhuje. Jeho absolutní cesta je v proměnné prostředí `VEMOR_PROJECT_DIR`; když chybí, je to pracovní adresář, ve kterém Konverzace začala. Nikdy to není kořen git repozitáře ani podadresář, do kterého ses mezitím přesunul, a to ani tehdy, když kód leží v podadresáři. Soubory proto zapisuj vždycky absolutní cestou od `$VEMOR_PROJECT_DIR`, například `$VEMOR_PROJECT_DIR/tests/docs/criteria.md`.

## Kam se zapisuje

Jediný soubor `tests/docs/criteria.md`, pokaždé přepsaný celý.

## Tvar souboru

```markdown
# Kritéria pokrytí v tomhle projektu

Aktualizováno: 2026-09-06

| Kritérium | Oblast | Náročnost | Proč |
|---|---|---|---|
| Edge coverage | přihlašovací obrazovka | Střední | 14 větví ve třech funkcích ověřování |
```

Pravidla, na kterých aplikace závisí:

1. Sloupec „Kritérium“ obsahuje název z katalogu doslova.
2. Sloupec „Oblast“ jmenuje to, co uživatel v projektu vidí: obrazovky, moduly, endpointy.
3. Sloupec „Náročnost“ je přesně jedna z hodnot „Malé“, „Střední“, „Vysoké“, „Extrémní“.
4. Sloupec „Proč“ je povinný a uvádí spočítaná čísla (větve, klauzule, bloky, du-páry), ne obecná slova.

## Katalog kritérií

- tok programu: Node coverage, Edge coverage, Prime path coverage
- výkon: Baseline test, Zátěžový test, Stress test, Test stability
- logické podmínky: Predicate coverage, Clause coverage, Combinatorial coverage, Modified condition/decision coverage
- požadavky: Cause-effect graphing
- proměnné: All-defs coverage, All-uses coverage, All du-paths coverage
- vstupní doména: Each choice coverage, Pair-wise coverage, T-wise coverage, Base choice coverage, All combinations coverage

Kritéria, která v projektu nedávají smysl, do přehledu nepiš. Žádnou celou kategorii ale nevynechávej jen proto, že se o ní hůř přemýšlí.

## Kdy přehled obnovit

Když o to uživatel požádá, a po dokončení větší práce, která přidala nebo odebrala celou oblast. Ne po každé drobné změně: datum říká, jak čerstvý přehled je, a časté přepisy zaplňují historii repozitáře.
)md";

inline constexpr std::string_view kTasks = R"md(---
name: vemor-tasks
description: Úkoly projektu vedené mobilní aplikací vemor — kde je jejich výpis, co v něm je a proč se do něj nezapisuje. Použij, když se ptají, co zbývá udělat, co bylo zadáno, nebo když máš pokračovat v rozdělané práci.
---
<!-- vemor-skill-verze: 6 -->

# Úkoly projektu

Uživatel si v aplikaci vede seznam úkolů. Vzniká z jeho zadání a žije mimo tvůj dosah: číst ho můžeš, měnit ne.

## Kořen projektu

Všechny cesty v téhle dovednosti jsou relativní ke kořeni projektu, tedy k adresáři, který Server obsluhuje. Jeho absolutní cesta je v proměnné prostředí `VEMOR_PROJECT_DIR`; když chybí, je to pracovní adresář, ve kterém Konverzace začala. Nikdy to není kořen git repozitáře ani podadresář, do kterého ses mezitím přesunul, a to ani tehdy, když kód leží v podadresáři. Soubory proto čti a spouštěj příkazy vždycky od `$VEMOR_PROJECT_DIR`, například `$VEMOR_PROJECT_DIR/.vemor/TASKS.md`.

## Kde to je

`.vemor/TASKS.md` je čitelný výpis všech úkolů seskupených podle stavu. Čti ho, když potřebuješ vědět, co je rozdělané. U každého úkolu jsou jeho obrázky a komentáře s autory. Komentář uživatele je to, co uživatel doplnil později, typicky co je na hotové práci špatně.

Obrázek je obyčejný soubor v projektu (`.vemor/images/…`). Otevři ho pokaždé, když ho úkol nebo komentář jmenuje: často je na něm snímek obrazovky, který nese půlku zadání.

Zadání s úkoly nese u každého úkolu jeho číslo v hranatých závorkách:

```
- [12] oprav zarovnání
```

Podle čísla najdeš zbytek ve výpisu a podle něj odpovídáš. Vedle výpisu leží `.vemor/tasks.db`, databáze, ze které se výpis skládá; tu otevírat nemusíš.

## Do čeho nesahat

Ani jeden z těch dvou souborů neupravuj:

- `TASKS.md` se při každé změně přepisuje celý, takže cokoli do něj napíšeš, zmizí.
- `tasks.db` zapisuje Server a zápis odjinud ji může poškodit.
- Komentáře mají vlastní příkaz.

## Jak odpovědět na komentář

Komentáře jsou jediné místo, kam k úkolu smíš psát. V adresáři projektu spusť:

```
vemor-server comment <číslo úkolu> "text odpovědi"
```

Číslo je to z hranatých závorek. Použij to, když odpovídáš na otázku, kterou uživatel v komentáři položil, nebo když hlásíš, že je výtka vyřešená. Komentář stav úkolu nemění a ani se o to nesmí pokoušet.

## Stavy a kdo je posouvá

| Stav | Význam |
|---|---|
| Backlog | udělat někdy |
| TODO | udělat, klidně hned |
| K ověření | někdo na tom pracoval, uživatel se na to ještě nepodíval |
| Vráceno | uživatel to odmítl; co bylo špatně, je v komentářích |
| Hotovo | uživatel to schválil |

Stavy posouvá uživatel, nikdy ty. Když práci dokončíš, řekni to v konverzaci. Jedinou výjimku má aplikace: úkoly, které uživatel poslal tlačítkem pro spuštění práce, označí aplikace na konci tahu jako „K ověření“.

## Štítek

Hned za číslem může v hranatých závorkách stát štítek:

```
- [32] [bug] seznam se při rolování zasekává
```

Hodnot je šest a úkol má nejvýš jednu: `bug`, `feature`, `task`, `test`, `performance`, `analysis`. Štítek říká, jakou práci čekat: u chyby se hledá příčina, funkce se staví, analýza nechává kód na pokoji, dokud není jasno. Štítek přiděluje uživatel; ty ho nikdy neměníš.

## K čemu je to dobré tobě

Když se uživatel ptá, co zbývá, nebo řekne, ať pokračuješ, odpověď je v tom souboru. Když rozdělaná práce odpovídá některému úkolu, jmenuj ho v odpovědi, ať uživatel ví, který má posunout.
)md";

inline constexpr std::string_view kExplanations = R"md(---
name: vemor-explanations
description: Vysvětluje architekturu, návrh a kód uživateli mobilní aplikace vemor. Použij, když máš sestavit mapu vysvětlitelných položek nebo něco vysvětlit — odpověď piš rovnou do konverzace, srozumitelně a bez výpisů kódu.
---
<!-- vemor-skill-verze: 7 -->

# Vysvětlování

Čtenář je člověk s telefonem v ruce, ne vývojář u editoru. Ptá se právě proto, aby kód číst nemusel.

## Kořen projektu

Všechny cesty v téhle dovednosti jsou relativní ke kořeni projektu, tedy k adresáři, který Server obsluhuje. Jeho absolutní cesta je v proměnné prostředí `VEMOR_PROJECT_DIR`; když chybí, je to pracovní adresář, ve kterém Konverzace začala. Nikdy to není kořen git repozitáře ani podadresář, do kterého ses mezitím přesunul, a to ani tehdy, když kód leží v podadresáři. Soubory proto zapisuj vždycky absolutní cestou od `$VEMOR_PROJECT_DIR`, například `$VEMOR_PROJECT_DIR/docs/explanations/map.md`.

## Pořadí práce

1. Potichu si přečti, co potřebuješ.
2. Odpověz v konverzaci, a to celou odpovědí.
3. Teprve potom ulož, jedním zápisem na konci.

## Tři pravidla, která platí vždycky

1. Vysvětlení patří do konverzace.
2. Obsah souborů nikdy nevypisuj; nanejvýš jméno funkce nebo souboru.
3. Do vysvětlovaného souboru nikdy nezapisuj. Chybu, které si cestou všimneš, popiš a nech ji na uživateli.

## Jak psát

Nejdřív účel, potom jak to funguje. Bez žargonu, nebo se žargonem vysvětleným. Krátké odstavce o třech až pěti větách. Vysvětluj rozhodnutí a jejich alternativy. Přirovnání používej tam, kde pomáhají a nezavádějí. Piš souvislý text, který jde přečíst nahlas, ne seznamy všeho.

## Diagramy

Kresli diagramy, kdykoli to dává aspoň trochu smysl; aplikace vykreslí mermaid přímo v odpovědi.

| Co ukázat | Diagram |
|---|---|
| části a kdo s kým mluví | `flowchart LR` |
| co se děje po sobě | `sequenceDiagram` |
| stavy | `stateDiagram-v2` |
| data a odkazy | `erDiagram` nebo `classDiagram` |
| trvání a souběžná práce | `gantt` nebo `sequenceDiagram` |

- Jeden diagram na jednu myšlenku, nanejvýš asi osm uzlů.
- Popisky obyčejnou češtinou, ne jména tříd.
- Žádné HTML v popiscích: aplikace kreslí v přísném režimu a lomená závorka parser shodí.
- Ke každému diagramu jedna věta, co si z něj odnést.
- Diagram nenahrazuje vysvětlení, proč to tak je.

## Mapa vysvětlitelných položek

Soubor `docs/explanations/map.md` je nabídka otázek:

```markdown
# Co lze vysvětlit

Aktualizováno: 2026-09-06

## Celkový pohled

- **Jak spolu mluví části aplikace** — Kudy tečou data od obrazovky až do databáze a zpátky.

## Konkrétní části

- **Přihlášení** — Jak aplikace ověří uživatele a co si pamatuje mezi spuštěními. `src/auth/`
```

- Nadpis první úrovně „Co lze vysvětlit“, řádek „Aktualizováno: “ s datem, potom skupiny druhé úrovně „Celkový pohled“ (obecné, vždycky první) a „Konkrétní části“.
- Položka je řádek v tvaru `- **název** — popis`, za kterým může stát cesta ve zpětných apostrofech. Popis je celá věta o tom, co ta věc je.
- Pět až sedm obecných položek a nejvýš deset konkrétních, vybraných podle toho, co je na projektu neobvyklé.

## Uložení vysvětlení

Po odpovědi ulož odpověď jako `docs/explanations/<téma>.md`: téma v kebab-case, jedno téma, jeden soubor; doplňující otázky jdou do téhož souboru. Soubor má:

- nadpis první úrovně;
- řádek „Aktualizováno: “ s datem;
- řádek „Týká se: “ se zdrojovými soubory, kterých se vysvětlení týká;
- text vysvětlení tak, jak zazněl v konverzaci;
- povinnou sekci druhé úrovně „Lze dovysvětlit“, jejíž položky (ve stejném tvaru jako v mapě) aplikace promění v tlačítka pro další otázky. Jmenuje věci, které odpověď jen naznačila, a nikdy není prázdná.

Soubor je kopie odpovědi, ne její náhrada.

### Několik položek najednou

Když uživatel vybere několik položek, vysvětli každou pod vlastním nadpisem; žádnou nevynechej ani nespojuj s jinou. Soubor je pořád jeden, pojmenovaný podle žádosti, s částí pro každou položku a jednou sekcí „Lze dovysvětlit“ na konci.
)md";

inline constexpr Skill kSkills[] = {
    {"vemor-test-docs", kTestDocs},   {"vemor-test-results", kTestResults}, {"vemor-criteria", kCriteria},
    {"vemor-tasks", kTasks},          {"vemor-explanations", kExplanations},
};

}  // namespace vemor::skills
